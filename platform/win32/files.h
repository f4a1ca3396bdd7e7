#pragma once
#include <string>

#include "platform/win32/types.h"

namespace qel_platform {
// A UTF-16 Win32 path as a native path: UTF-8, "\\" read as "/".
std::string ToNativePath(LPCWSTR path);
std::u16string FromNativePath(const std::string& path);
}  // namespace qel_platform
