// Windows Sockets: what the free-port probe relies on.
#include "Fidelity.h"

#if FID_WINDOWS
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include "platform/win32/sockets.h"
#endif

namespace {

// Checks Winsock start-up, port binding, connecting, closing and address conversion, all on the
// loopback address. Apart from the test of calls made without start-up, each test opens its own
// WSAStartup and ends with the matching WSACleanup, because the start-up count is shared by the
// whole process. The port tests let a helper find a free port, then reuse that same address for a
// second bind or a connect. Errors are read straight after the failing call, before another socket
// call can replace them.
sockaddr_in Loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return a;
}

// A TCP socket listening on a loopback port it found free; 0 when none.
unsigned short ListenSomewhere(SOCKET s) {
  // Tries 47000 to 47399 in turn. A failed bind moves on to the next port, but once a bind
  // succeeds the result of listen decides: a failure there gives 0 without trying further ports.
  for (unsigned short port = 47000; port < 47400; ++port) {
    sockaddr_in a = Loopback(port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) return listen(s, 0) == 0 ? port : 0;
  }
  return 0;
}

FID_TEST(sockets, StartupNegotiatesVersionTwoTwo) {
  WSADATA data{};
  FID_REQUIRE_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  FID_EQ(static_cast<int>(data.wVersion), static_cast<int>(MAKEWORD(2, 2)));
  FID_EQ(static_cast<int>(data.wHighVersion), static_cast<int>(MAKEWORD(2, 2)));
  FID_EQ(WSACleanup(), 0);
}

// Holds only while no start-up is outstanding in the process, so a test that leaves out its
// WSACleanup would make this one fail.
FID_TEST(sockets, CallsWithoutStartupFail) {
  FID_CHECK(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) == INVALID_SOCKET);
  FID_EQ(WSAGetLastError(), WSANOTINITIALISED);
  FID_EQ(WSACleanup(), SOCKET_ERROR);
  FID_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

FID_TEST(sockets, ASecondSocketCannotTakeAListenedPort) {
  WSADATA data{};
  FID_REQUIRE_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET first = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  FID_REQUIRE(first != INVALID_SOCKET);
  unsigned short port = ListenSomewhere(first);
  FID_REQUIRE(port != 0);
  SOCKET second = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  FID_REQUIRE(second != INVALID_SOCKET);
  sockaddr_in a = Loopback(port);
  // The first socket is still open and listening here; closing it before this bind would free the
  // port and change the result.
  FID_EQ(bind(second, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), SOCKET_ERROR);
  FID_EQ(WSAGetLastError(), WSAEADDRINUSE);
  FID_EQ(closesocket(second), 0);
  FID_EQ(closesocket(first), 0);
  // Closed, the port can be bound and listened on again.
  SOCKET third = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  FID_EQ(bind(third, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
  FID_EQ(listen(third, 0), 0);
  FID_EQ(closesocket(third), 0);
  FID_EQ(WSACleanup(), 0);
}

FID_TEST(sockets, AConnectionReachesOnlyAListenedPort) {
  WSADATA data{};
  FID_REQUIRE_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  FID_REQUIRE(server != INVALID_SOCKET);
  unsigned short port = ListenSomewhere(server);
  FID_REQUIRE(port != 0);
  sockaddr_in a = Loopback(port);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // No accept is called: the system completes the connection from the listen queue, so one thread
  // can play both sides.
  FID_EQ(connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
  FID_EQ(closesocket(client), 0);
  FID_EQ(closesocket(server), 0);
  // Nothing listens there any more.
  SOCKET late = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  FID_EQ(connect(late, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), SOCKET_ERROR);
  FID_EQ(WSAGetLastError(), WSAECONNREFUSED);
  FID_EQ(closesocket(late), 0);
  FID_EQ(WSACleanup(), 0);
}

FID_TEST(sockets, ClosingWhatIsNoSocketFails) {
  WSADATA data{};
  FID_REQUIRE_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  FID_EQ(closesocket(static_cast<SOCKET>(123456)), SOCKET_ERROR);
  FID_EQ(WSAGetLastError(), WSAENOTSOCK);
  FID_EQ(WSACleanup(), 0);
}

FID_TEST(sockets, AddressTextAndByteOrder) {
  WSADATA data{};
  FID_REQUIRE_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  in_addr address{};
  FID_EQ(inet_pton(AF_INET, "127.0.0.1", &address), 1);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
  // The address is stored in network order, so the first byte in memory is the first number of the
  // text.
  FID_EQ(static_cast<int>(b[0]), 127);
  FID_EQ(static_cast<int>(b[3]), 1);
  // Text that is no dotted IPv4 address gives 0, not SOCKET_ERROR. Host names are not looked up
  // either, so "localhost" fails the same way.
  FID_EQ(inet_pton(AF_INET, "300.1.1.1", &address), 0);
  FID_EQ(inet_pton(AF_INET, "localhost", &address), 0);
  // The swapped value assumes a little-endian host; on a big-endian one htons would leave 0x1234
  // as it is.
  FID_EQ(static_cast<int>(htons(0x1234)), 0x3412);
  FID_EQ(static_cast<int>(ntohs(htons(8080))), 8080);
  FID_EQ(WSACleanup(), 0);
}

}  // namespace
