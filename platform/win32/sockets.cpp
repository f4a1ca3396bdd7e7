/*
 * Puts a Winsock face on the sk functions, which return an error code or 0. Calls that fail store
 * that code as the last error and return SOCKET_ERROR or INVALID_SOCKET; WSAStartup returns the
 * code itself. A successful WSAStartup has to come before a socket is opened.
 */
#include "platform/win32/sockets.h"

#include <bit>
#include <cstring>

#include "platform/win32/sockets_internal.h"

namespace sk = qel_platform::sockets;

namespace {
int Fail(int error) {
  WSASetLastError(error);
  return SOCKET_ERROR;
}
}  // namespace

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (!data) return WSAEFAULT;
  std::uint16_t version = 0;
  // Each success is counted and needs its own WSACleanup; the last one closes the sockets still
  // open. A request for 3.0 (0x0003) is answered with 2.2 (0x0202), while 1.1 stays 1.1.
  int error = sk::Startup(versionRequested, &version);
  if (error) return error;
  std::memset(data, 0, sizeof(*data));
  data->wVersion = version;
  data->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  return 0;
}

int WSACleanup() {
  int error = sk::Cleanup();
  return error ? Fail(error) : 0;
}

// Socket errors share one slot with GetLastError, so a later SetLastError replaces a code not yet
// read.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET socket(int af, int type, int protocol) {
  std::uintptr_t s = 0;
  int error = sk::Open(af, type, protocol, &s);
  if (error) {
    WSASetLastError(error);
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(s);
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
  if (!name || nameLength < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
  if (name->sa_family != AF_INET) return Fail(WSAEAFNOSUPPORT);
  const auto* in = reinterpret_cast<const sockaddr_in*>(name);
  // Port and address stay in network order. s_addr is an unsigned long, 8 bytes on 64-bit Linux,
  // of which inet_pton fills 4; the cast keeps the low 32 bits, on little-endian machines exactly
  // those 4.
  int error = sk::BindIPv4(s, in->sin_port, static_cast<std::uint32_t>(in->sin_addr.s_addr));
  return error ? Fail(error) : 0;
}

int listen(SOCKET s, int backlog) {
  int error = sk::Listen(s, backlog);
  return error ? Fail(error) : 0;
}

int connect(SOCKET s, const sockaddr* name, int nameLength) {
  if (!name || nameLength < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
  if (name->sa_family != AF_INET) return Fail(WSAEAFNOSUPPORT);
  const auto* in = reinterpret_cast<const sockaddr_in*>(name);
  int error = sk::ConnectIPv4(s, in->sin_port, static_cast<std::uint32_t>(in->sin_addr.s_addr));
  return error ? Fail(error) : 0;
}

int closesocket(SOCKET s) {
  int error = sk::Close(s);
  return error ? Fail(error) : 0;
}

INT inet_pton(INT family, LPCSTR text, PVOID address) {
  int error = 0;
  int r = sk::ParseAddress(family, text, address, &error);
  // A result of 0, text that is no address, leaves the last error as it was.
  if (r < 0) WSASetLastError(error);
  return r;
}

unsigned short htons(unsigned short host) {
  // Port 8080 is 0x1F90 and becomes 0x901F; the cast drops the bits shifted above 16.
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<unsigned short>((host >> 8) | (host << 8));
  return host;
}
unsigned short ntohs(unsigned short net) { return htons(net); }
unsigned long htonl(unsigned long host) {
  auto v = static_cast<std::uint32_t>(host);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}
