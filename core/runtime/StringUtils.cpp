/*
 * String helpers for converting between UTF-8 and UTF-16, splitting, trimming, changing case and
 * replacing, and for writing bytes as hex or Base64. They keep no state, so calls are independent
 * of each other. The conversions report failure as an empty result, and Base64 decoding keeps the
 * bytes it got before the first character it cannot read. NormalizeLocaleTag is built on
 * SplitString and the case helpers, and Base64UrlDecode on Base64Decode.
 */
#include "core/runtime/StringUtils.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

void Utf8ToWide(const std::string& utf8, std::u16string& out) {
  out.clear();
  // The system call takes its length as an int, so longer input gives an empty result and is not
  // cut.
  if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return;
  // With no buffer given, the call only returns the number of UTF-16 units needed, without a
  // terminator because the length is explicit.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return;
  out.resize(static_cast<size_t>(n));
  // A count other than the one announced means the buffer cannot be relied on, so it is emptied.
  if (MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n) != n) out.clear();
}

void WideToUtf8(const std::u16string& wide, std::string& out) {
  out.clear();
  if (wide.empty() || wide.size() > static_cast<size_t>(INT_MAX)) return;
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return;
  out.resize(static_cast<size_t>(n));
  if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr) !=
      n)
    out.clear();
}

std::u16string Utf8ToWideString(const std::string& utf8) {
  std::u16string out;
  Utf8ToWide(utf8, out);
  return out;
}

std::u16string Utf8ToWideFromCString(const char* utf8) { return utf8 ? Utf8ToWideString(utf8) : std::u16string(); }

std::string WideToUtf8String(const std::u16string& wide) {
  std::string out;
  WideToUtf8(wide, out);
  return out;
}

std::u16string WideFromCString(const char16_t* wide) { return wide ? std::u16string(wide) : std::u16string(); }

// Ends dst with a null whenever there is room for one, and returns the units copied without it:
// "abcdef" into a capacity of 4 gives "abc" and 3.
size_t WideCopy(char16_t* dst, size_t capacity, std::u16string_view src) {
  if (dst == nullptr || capacity == 0) return 0;
  size_t n = std::min(src.size(), capacity - 1);
  std::copy_n(src.data(), n, dst);
  dst[n] = 0;
  return n;
}

// Appends to out without clearing it, skips empty pieces and returns how many were added. max
// limits the pieces cut off at a delimiter, and the rest follows whole: "a,,b,c,d" with max 2
// gives "a", "b", "c,d" and returns 3. A negative max sets no limit, and 0 acts like 1.
int SplitString(std::vector<std::string>& out, std::string_view text, std::string_view delimiters, int max) {
  int added = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t d = text.find_first_of(delimiters, pos);
    if (d == std::string_view::npos) break;
    bool stop = false;
    if (d > pos) {
      out.emplace_back(text.substr(pos, d - pos));
      ++added;
      if (max >= 0 && --max <= 0) stop = true;
    }
    // Moves past the delimiter before stopping, so the rest does not begin with it.
    pos = d + 1;
    if (stop) break;
  }
  if (pos < text.size()) {
    out.emplace_back(text.substr(pos));
    ++added;
  }
  return added;
}

// Changes ASCII letters only, whatever the locale, so the bytes of longer UTF-8 characters stay
// intact.
std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::u16string ToLowerWide(std::u16string_view text) {
  std::u16string out(text);
  // Works in place on a counted buffer; the size check keeps the cast from cutting the length.
  if (!out.empty() && out.size() <= 0xFFFFFFFFu) CharLowerBuffW(out.data(), static_cast<DWORD>(out.size()));
  return out;
}

std::string Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t first = text.find_first_not_of(kBlanks);
  // Text of blanks only ends here, as there is no first character to measure from.
  if (first == std::string_view::npos) return std::string();
  size_t last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty search text would be found at pos again and again, and the loop would not advance.
  if (text.empty() || from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // The search goes on behind each hit and never looks at inserted text, so replacing "a" with
  // "aa" ends. Hits do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// Lowers the first part and raises all later ones, joined by hyphens: "EN_us" gives the language
// "en" and the tag "en-US".
void NormalizeLocaleTag(std::string& tag, std::string_view text, std::string& language) {
  std::vector<std::string> parts;
  SplitString(parts, text, "_-", -1);
  // Cleared only after the split has copied the parts, so text may be a view into tag.
  tag.clear();
  language.clear();
  if (parts.empty()) return;
  language = ToLower(parts[0]);
  tag = language;
  for (size_t i = 1; i < parts.size(); ++i) tag.append("-").append(ToUpper(parts[i]));
}

std::string HexDump(const void* bytes, size_t count) {
  std::string out;
  if (bytes == nullptr) return out;
  const auto* p = static_cast<const unsigned char*>(bytes);
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t line = 0; line < count; line += 16) {
    // Large enough for 16 hex digits, two blanks and the terminator, should an offset outgrow the
    // usual eight digits.
    char offset[24];
    std::snprintf(offset, sizeof offset, "%08llX  ", static_cast<unsigned long long>(line));
    out.append(offset);
    size_t n = std::min<size_t>(16, count - line);
    // Runs through all 16 columns even on a short last line, where blanks stand in for missing
    // bytes and keep the text column aligned.
    for (size_t i = 0; i < 16; ++i) {
      if (i % 4 == 0) out.push_back(' ');
      if (i == 8) out.push_back(' ');
      if (i < n) {
        out.push_back(kHex[p[line + i] >> 4]);
        out.push_back(kHex[p[line + i] & 0xF]);
      } else {
        out.append("  ");
      }
    }
    out.append("   ");
    for (size_t i = 0; i < n; ++i) {
      if (i == 8) out.push_back(' ');
      unsigned char c = p[line + i];
      // Control and non-ASCII bytes become dots, so a byte cannot break the line.
      out.push_back(c >= 32 && c <= 126 ? static_cast<char>(c) : '.');
    }
    out.append("\r\n");
  }
  return out;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kBase64Alphabet: gives a character's index there, or -1 if it has none.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(const void* bytes, size_t count) {
  std::string out;
  if (bytes == nullptr || count == 0) return out;
  const auto* p = static_cast<const unsigned char*>(bytes);
  // Four characters for each three bytes begun, so 4 bytes reserve 8.
  out.reserve((count + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    // Packs three bytes into 24 bits and reads them back as four groups of six: "Man" becomes
    // "TWFu".
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  // One byte left fills two characters and two bytes fill three, padded to four: "M" gives "TQ=="
  // and "Ma" gives "TWE=".
  if (size_t rest = count - i) {
    unsigned v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::vector<unsigned char> Base64Decode(std::string_view text) {
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned bits = 0;
  int nbits = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) break;  // "=" or outside the alphabet
    // Bits pushed out at the top are already used: at most 12 low bits are pending at a time.
    bits = (bits << 6) | static_cast<unsigned>(v);
    nbits += 6;
    if (nbits >= 8) {
      // "TQ" supplies 12 bits: eight make the byte "M", and the last four are dropped.
      nbits -= 8;
      out.push_back(static_cast<unsigned char>((bits >> nbits) & 0xFF));
    }
  }
  return out;
}

std::string Base64UrlDecode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    // The URL alphabet writes 62 and 63 as "-" and "_". Left as they are, they would end the
    // decoding early.
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  if (s.size() % 4 == 2)
    s.append("==");
  else if (s.size() % 4 == 3)
    s.append("=");
  std::vector<unsigned char> bytes = Base64Decode(s);
  // Built from a range, so zero bytes in the data are kept.
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace Tessaron::QELDesktopSDK
