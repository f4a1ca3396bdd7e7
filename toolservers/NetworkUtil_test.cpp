#include "toolservers/NetworkUtil.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/win32/sockets.h"
#include "toolservers/testsupport_PortRange.h"

using namespace Tessaron::QELDesktopSDK;

namespace {

// Holds loopback ports with listening sockets while it lives.
class HeldPorts {
 public:
  HeldPorts() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~HeldPorts() {
    for (SOCKET s : sockets_) closesocket(s);
    if (started_) WSACleanup();
  }
  // False when the port is held elsewhere already (it is taken either way).
  bool Hold(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 1) != 0) {
      closesocket(s);
      return false;
    }
    sockets_.push_back(s);
    return true;
  }

 private:
  bool started_ = false;
  std::vector<SOCKET> sockets_;
};

}  // namespace

TEST(NetworkUtilTest, PortsAreReadFromTheAddressAuthority) {
  struct Case {
    const char* url;
    bool readable;
    int port;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/mcp", true, 8080, ""},
      {"http://localhost:8080", true, 8080, ""},
      {"http://[::1]:8080/x", true, 8080, ""},
      {"http://[::1]/x", true, -1, ""},
      {"http://localhost/path:8080", true, -1, ""},
      {"http://user:secret@host:81/", true, 81, ""},
      {"http://localhost", true, -1, ""},
      {"no address at all", true, -1, ""},
      {"http://localhost:70000/", true, 70000, ""},
      {"http://localhost:99999999999/", false, -1, "stoi"},
      {"http://localhost:80a/", false, -1, "invalid port"},
      {"http://[::1", false, -1, "invalid port"},
  };
  for (const Case& c : cases) {
    int port = 0;
    std::string error;
    EXPECT_EQ(NetworkUtil::ReadPortFromUrl(c.url, port, error), c.readable) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(error, c.error) << c.url;
    EXPECT_EQ(NetworkUtil::GetPortFromUrl(c.url), c.port) << c.url;
  }
}

TEST(NetworkUtilTest, LoopbackIsDecidedByTheParsedHost) {
  struct Case {
    const char* url;
    const char* host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"http://localhost:1/", "localhost", true},
      {"https://127.0.0.1:1", "127.0.0.1", true},
      {"http://[::1]:1", "[::1]", true},
      {"http://LocalHost:1", "localhost", true},
      {"http://localhost.example.com:1", "localhost.example.com", false},
      {"http://localhost@example.com:1", "example.com", false},
      {"http://127.0.0.1.nip.io:1", "127.0.0.1.nip.io", false},
      {"ftp://localhost:21", "localhost", false},
      {"localhost:8080", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetworkUtil::GetHostFromUrl(c.url), c.host) << c.url;
    EXPECT_EQ(NetworkUtil::IsLoopbackUrl(c.url), c.loopback) << c.url;
  }
}

// Other test programs may hold ports of 8000 to 9000 at the same time, so
// only what holds whatever they do is checked there; the exact rules are
// checked on a range of ports nobody else uses.
TEST(NetworkUtilTest, HeldPortsAreBusyAndTheNextFreeOneIsFound) {
  // Holding ports of the range while another test's server starts on one
  // would make that server fail.
  qeltest::PortRangeLock range;
  HeldPorts held;
  held.Hold(8000);
  held.Hold(8001);
  EXPECT_FALSE(NetworkUtil::IsPortFree(8000));
  EXPECT_FALSE(NetworkUtil::IsPortFree(8001));
  int port = NetworkUtil::FindFreePort();
  if (port != -1) {
    EXPECT_GE(port, 8002);
    EXPECT_LE(port, 9000);
  }

  constexpr int kFirst = 29100;
  ASSERT_TRUE(held.Hold(kFirst));
  ASSERT_TRUE(held.Hold(kFirst + 1));
  EXPECT_EQ(NetworkUtil::FindFreePortIn(kFirst, kFirst + 5), kFirst + 2);
  // The probe leaves nothing bound behind.
  EXPECT_TRUE(NetworkUtil::IsPortFree(kFirst + 2));
  EXPECT_TRUE(held.Hold(kFirst + 2));
  EXPECT_EQ(NetworkUtil::FindFreePortIn(kFirst, kFirst + 5), kFirst + 3);
}

// The readiness probe: a port is up once it accepts a connection, and the
// probe itself holds nothing.
TEST(NetworkUtilTest, AListeningPortIsSeenWithoutBeingTaken) {
  constexpr int kPort = 29300;
  EXPECT_FALSE(NetworkUtil::IsPortListening(kPort));
  EXPECT_TRUE(NetworkUtil::IsPortFree(kPort));
  {
    HeldPorts held;
    ASSERT_TRUE(held.Hold(kPort));
    EXPECT_TRUE(NetworkUtil::IsPortListening(kPort));
    EXPECT_FALSE(NetworkUtil::IsPortFree(kPort));
  }
  EXPECT_FALSE(NetworkUtil::IsPortListening(kPort));
  EXPECT_TRUE(NetworkUtil::IsPortFree(kPort));
}

TEST(NetworkUtilTest, NoFreePortInTheRangeGivesMinusOne) {
  constexpr int kFirst = 29200, kLast = 29240;
  HeldPorts held;
  for (int p = kFirst; p <= kLast; ++p) ASSERT_TRUE(held.Hold(p)) << p;
  EXPECT_EQ(NetworkUtil::FindFreePortIn(kFirst, kLast), -1);
  EXPECT_EQ(NetworkUtil::FindFreePortIn(kLast + 1, kLast), -1);
}
