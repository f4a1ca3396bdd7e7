#include "core/runtime/StringUtils.h"

#include <climits>

#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

void Utf8ToWide(const std::string& utf8, std::u16string& out) {
  out.clear();
  if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return;
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return;
  out.resize(static_cast<size_t>(n));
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

}  // namespace Tessaron::QELDesktopSDK
