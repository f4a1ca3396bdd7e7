#pragma once

#include <string>

namespace Tessaron::QELDesktopSDK {

// UTF-8 <-> UTF-16 through the system conversion; a failed conversion leaves
// the output empty.
void Utf8ToWide(const std::string& utf8, std::u16string& out);
void WideToUtf8(const std::u16string& wide, std::string& out);
std::u16string Utf8ToWideString(const std::string& utf8);
std::u16string Utf8ToWideFromCString(const char* utf8);
std::string WideToUtf8String(const std::u16string& wide);
std::u16string WideFromCString(const char16_t* wide);

}  // namespace Tessaron::QELDesktopSDK
