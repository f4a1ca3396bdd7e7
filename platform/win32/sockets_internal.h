#pragma once
// The BSD-socket side of the Winsock stand-in, in neutral types: the
// system's socket headers and sockets.h cannot meet in one file.
#include <cstddef>
#include <cstdint>

namespace qel_platform::sockets {

// Each returns the Winsock error code (0 for success).
int Startup(std::uint16_t requested, std::uint16_t* version);
int Cleanup();
int Open(int af, int type, int protocol, std::uintptr_t* socket);
int BindIPv4(std::uintptr_t socket, std::uint16_t netPort, std::uint32_t netAddress);
int Listen(std::uintptr_t socket, int backlog);
int ConnectIPv4(std::uintptr_t socket, std::uint16_t netPort, std::uint32_t netAddress);
int Close(std::uintptr_t socket);
// 1, 0 or -1 as inet_pton; family in Winsock numbers.
int ParseAddress(int family, const char* text, void* out, int* error);

}  // namespace qel_platform::sockets
