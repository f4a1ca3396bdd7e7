#include "platform/win32/files.h"

#include <algorithm>

#include "platform/win32/text.h"

namespace qel_platform {

std::string ToNativePath(LPCWSTR path) {
  if (!path || !*path) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::u16string FromNativePath(const std::string& path) {
  if (path.empty()) return std::u16string();
  int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::u16string w(static_cast<size_t>(std::max(n, 0)), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), w.data(), n);
  return w;
}

}  // namespace qel_platform
