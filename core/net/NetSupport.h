#pragma once

#include <cstdint>
#include <string>

// Services the network classes need that have no shared home yet.
namespace Tessaron::QELDesktopSDK::netsupport {

std::string HexDump(const void* bytes, size_t count);
std::int64_t NowSeconds();
// "Error code: N (0xN) - text" for the calling thread's last error.
std::string LastErrorText();
// Full path of the proxy library as the sibling-library search finds it.
std::u16string FindProxyLibraryFile(const std::u16string& fileName);

}  // namespace Tessaron::QELDesktopSDK::netsupport
