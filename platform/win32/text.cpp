/*
 * Converts between UTF-8 and UTF-16, maps and compares UTF-16 text unit by unit, and turns system
 * error codes into message text. Both converters build the whole result in a string before they
 * look at the caller's buffer, so a zero-sized destination measures and a short one fails with
 * nothing written. The message lookup uses the same converter twice: once to measure the table
 * text, then to fill either a block from LocalAlloc or the caller's buffer. The two
 * null-terminated comparisons go through CompareStringOrdinal, which folds case with the same unit
 * mapping as CharLowerBuffW. Failures are reported as a 0 or null result plus SetLastError.
 */
#include "platform/win32/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes the place of malformed input in both directions, unless the caller asks for strict
// checking, which fails the whole conversion instead.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence; returns bytes consumed, sets ok=false on an
// invalid sequence (one byte is consumed then, as Windows does).
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t& cp, bool& ok) {
  ok = true;
  unsigned char c = s[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  // The smallest code point that needs a sequence of this length. It exposes overlong forms: C0 80
  // decodes to 0, which is below 0x80, and is refused.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    ok = false;
    cp = kReplacement;
    return 1;
  }
  // Tested before the loop reads s[1] and beyond, so a sequence cut off by the end of the input is
  // not read past n.
  if (len > n) {
    ok = false;
    cp = kReplacement;
    return 1;
  }
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      ok = false;
      cp = kReplacement;
      return 1;
    }
    // Each continuation byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 gives 0xE9.
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // The bit patterns alone let through values that are not characters: F4 90 80 80 decodes to
  // 0x110000, and ED A0 80 to the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ok = false;
    cp = kReplacement;
    return len;
  }
  return len;
}

// The Unicode case tables of the C library, through a UTF-8 locale of its
// own so the process locale plays no part. Without one, ASCII and Latin-1
// are mapped by hand.
locale_t CaseLocale() {
  // A function-local static, so the first caller sets it up and other threads wait for it. A null
  // result is kept too: a system without these locales is not asked again on each character.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Maps one UTF-16 unit. ASCII is done by arithmetic before the locale is needed, and surrogates
// come back unchanged because half of a pair has no case of its own.
char16_t LowerUnit(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  if (locale_t loc = CaseLocale()) {
    wint_t r = towlower_l(static_cast<wint_t>(c), loc);
    // One unit must stay one unit for the callers that work in place, so a result beyond 16 bits
    // is dropped and the original kept.
    return r <= 0xFFFF ? static_cast<char16_t>(r) : c;
  }
  // Latin-1 capitals lie 32 below their small letters: 0xC9 becomes 0xE9. 0xD7 is the
  // multiplication sign, which has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}

// Built like LowerUnit but not its inverse: with the Unicode tables U+0130 lowers to i, and i goes
// back up to a plain I.
char16_t UpperUnit(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  if (locale_t loc = CaseLocale()) {
    wint_t r = towupper_l(static_cast<wint_t>(c), loc);
    return r <= 0xFFFF ? static_cast<char16_t>(r) : c;
  }
  // 0xF7 is the division sign. 0xFF stays out of the range because its capital is U+0178, not the
  // unit 32 below it.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}

// Pairs a system code with its text. The texts end in CR LF, which the caller receives and which
// counts in the returned length.
struct MessageEntry {
  DWORD code;
  const char* text;
};

// The codes the library reports through FormatMessageW.
const MessageEntry kMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {11, "An attempt was made to load a program with an incorrect format.\r\n"},
    {13, "The data is invalid.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {50, "The request is not supported.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {1400, "Invalid window handle.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions.\r\n"},
    {10038, "An operation was attempted on something that is not a socket.\r\n"},
    {10047, "An address incompatible with the requested protocol was used.\r\n"},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n"},
    {10049, "The requested address is not valid in its context.\r\n"},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed.\r\n"},
};

}  // namespace

// Returns the number of UTF-16 units, or 0 with the error set. A negative srcBytes means
// zero-terminated input, and the terminator is then converted and counted as well; an explicit
// length adds no terminator.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars) {
  if (src == nullptr || srcBytes == 0 || dstChars < 0 || (dst == nullptr && dstChars != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = srcBytes < 0 ? std::strlen(src) + 1 : static_cast<size_t>(srcBytes);
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  std::u16string out;
  // n is an upper bound, since no sequence yields more units than it has bytes: four bytes give
  // two units.
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    char32_t cp;
    bool ok;
    i += DecodeUtf8(s + i, n - i, cp, ok);
    if (!ok && (flags & MB_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    // Splits into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper bits give 0xD83D
    // and whose low ten bits give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  if (dstChars == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(dstChars)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, out.data(), out.size() * sizeof(char16_t));
  return static_cast<int>(out.size());
}

// Follows the same length and buffer rules as MultiByteToWideChar. An unpaired surrogate becomes
// U+FFFD, or fails the whole call under WC_ERR_INVALID_CHARS.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (src == nullptr || srcChars == 0 || dstBytes < 0 || (dst == nullptr && dstBytes != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = srcChars < 0 ? static_cast<size_t>(lstrlenW(src)) + 1 : static_cast<size_t>(srcChars);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = src[i];
    // The test of i + 1 keeps the look-ahead inside the given length, so a high surrogate that
    // ends the input counts as unpaired.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
      // Joins a pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (flags & WC_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Three-byte form: 0x20AC is written as E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  if (dstBytes == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(dstBytes)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, out.data(), out.size());
  return static_cast<int>(out.size());
}

// Null counts as empty. The terminator is not included, which is why WideCharToMultiByte adds 1
// for it.
int lstrlenW(LPCWSTR s) {
  if (s == nullptr) return 0;
  int n = 0;
  while (s[n] != 0) ++n;
  return n;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // A request for zero bytes is raised to one, so a null result means that memory ran out and
  // nothing else.
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL mem) {
  std::free(mem);
  return nullptr;
}

// The returned length leaves out the terminator, but size must have room for it: the text for code
// 5 has 19 characters with its CR LF, so size must be at least 20 and 19 is returned.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     void* arguments) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = nullptr;
  for (const auto& e : kMessages) {
    if (e.code == messageId) {
      text = e.text;
      break;
    }
  }
  if (text == nullptr) {
    SetLastError(317);  // ERROR_MR_MID_NOT_FOUND
    return 0;
  }
  int chars = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);  // includes the terminator
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // The caller owns this block. When the allocation fails, LocalAlloc has already set the error.
    auto* block = static_cast<LPWSTR>(LocalAlloc(LPTR, static_cast<SIZE_T>(chars) * sizeof(WCHAR)));
    if (!block) return 0;
    MultiByteToWideChar(CP_UTF8, 0, text, -1, block, chars);
    *reinterpret_cast<LPWSTR*>(buffer) = block;
  } else {
    if (size < static_cast<DWORD>(chars)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer, chars);
  }
  return static_cast<DWORD>(chars - 1);
}

// Works in place on exactly length units; a zero inside the text does not stop it.
DWORD CharLowerBuffW(LPWSTR text, DWORD length) {
  if (text == nullptr) return 0;
  for (DWORD i = 0; i < length; ++i) text[i] = LowerUnit(text[i]);
  return length;
}

DWORD CharUpperBuffW(LPWSTR text, DWORD length) {
  if (text == nullptr) return 0;
  for (DWORD i = 0; i < length; ++i) text[i] = UpperUnit(text[i]);
  return length;
}

// Compares the common length first; if that matches, the shorter text sorts first, so ab comes
// before abc. The order is that of UTF-16 units, which puts surrogate pairs below U+E000 and up.
int CompareStringOrdinal(LPCWSTR a, int aLength, LPCWSTR b, int bLength, BOOL ignoreCase) {
  if (a == nullptr || b == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t na = aLength < 0 ? static_cast<size_t>(lstrlenW(a)) : static_cast<size_t>(aLength);
  size_t nb = bLength < 0 ? static_cast<size_t>(lstrlenW(b)) : static_cast<size_t>(bLength);
  size_t n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i) {
    char16_t x = ignoreCase ? LowerUnit(a[i]) : a[i];
    char16_t y = ignoreCase ? LowerUnit(b[i]) : b[i];
    if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  if (na == nb) return CSTR_EQUAL;
  return na < nb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  // A null text sorts before any other, as on Windows.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  // Shifts 1, 2, 3 to -1, 0, 1. Null texts were answered above, so the 0 of a failed comparison
  // does not reach this subtraction.
  return CompareStringOrdinal(a, -1, b, -1, TRUE) - CSTR_EQUAL;
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  return CompareStringOrdinal(a, -1, b, -1, FALSE) - CSTR_EQUAL;
}
