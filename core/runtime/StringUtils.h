#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace Tessaron::QELDesktopSDK {

// UTF-8 <-> UTF-16 through the system conversion; a failed conversion leaves
// the output empty.
void Utf8ToWide(const std::string& utf8, std::u16string& out);
void WideToUtf8(const std::u16string& wide, std::string& out);
std::u16string Utf8ToWideString(const std::string& utf8);
std::u16string Utf8ToWideFromCString(const char* utf8);
std::string WideToUtf8String(const std::u16string& wide);
std::u16string WideFromCString(const char16_t* wide);
// Copies at most capacity - 1 units and a terminating zero into a fixed
// buffer; returns the number of units copied (0 for no buffer).
size_t WideCopy(char16_t* dst, size_t capacity, std::u16string_view src);

// Adds the non-empty pieces of `text` between any of the delimiter
// characters to `out`. A non-negative `max` stops cutting once that many
// pieces (at least one) are cut; the rest after the last delimiter used is
// added whole. A negative `max` means no limit. Returns the pieces added.
int SplitString(std::vector<std::string>& out, std::string_view text, std::string_view delimiters, int max = -1);

// Byte-wise C-locale case mapping.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
// UTF-16 lower case through the system mapping.
std::u16string ToLowerWide(std::u16string_view text);

// Without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string Trim(std::string_view text);

// Every occurrence of `from`, left to right, the search continuing after
// the inserted text.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// en_us -> en-US (language "en"); zh-hant-tw -> zh-HANT-TW.
void NormalizeLocaleTag(std::string& tag, std::string_view text, std::string& language);

// Offset, sixteen bytes in hexadecimal and as characters per line.
std::string HexDump(const void* bytes, size_t count);

// RFC 4648 Base64 with padding. Decoding stops at the first "=" or at the
// first character outside the alphabet.
std::string Base64Encode(const void* bytes, size_t count);
std::vector<unsigned char> Base64Decode(std::string_view text);
// The URL-safe alphabet, padding optional (JSON web token parts).
std::string Base64UrlDecode(std::string_view text);

// Number <-> decimal text through a string stream; true only when both
// writing and reading succeeded.
template <typename T>
bool ValueToString(const T& value, std::string& out) {
  std::ostringstream os;
  if (!(os << value)) return false;
  out = os.str();
  return true;
}

template <typename T>
bool StringToValue(std::string_view text, T& out) {
  std::stringstream ss;
  if (!(ss << text)) return false;
  T v{};
  if (!(ss >> v)) return false;
  out = v;
  return true;
}

}  // namespace Tessaron::QELDesktopSDK
