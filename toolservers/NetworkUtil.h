#pragma once

#include <cstdint>
#include <string>

namespace Tessaron::QELDesktopSDK {

// Free-port tests on the loopback interface and reading tool-server
// addresses. No state; callable from any thread. Nothing here throws.
class NetworkUtil {
 public:
  // Whether a TCP socket can bind and listen on 127.0.0.1:port (false on
  // any failure, with a DEBUG line).
  static bool IsPortFree(std::uint16_t port);
  // Whether something accepts TCP connections on 127.0.0.1:port. Unlike
  // IsPortFree it never takes the port, so it can watch a server that is
  // still starting without making its own bind fail.
  static bool IsPortListening(std::uint16_t port);
  // The first free port from 8000 to 9000, ascending; -1 when none.
  static int FindFreePort();
  // The same over [first, last].
  static int FindFreePortIn(int first, int last);
  // The port of the address's authority ("http://[::1]:8080/x" gives 8080),
  // -1 when it has none or it cannot be read.
  static int GetPortFromUrl(const std::string& url);
  // The same with the reason: false with `error` set ("stoi" for a number
  // out of the int range, "invalid port" for other text) when the
  // authority has a port that cannot be read; true otherwise, port -1 when
  // there is none.
  static bool ReadPortFromUrl(const std::string& url, int& port, std::string& error);
  // The host of an address as written (lower case; an IPv6 host with its
  // brackets); "" when the address has no "scheme://".
  static std::string GetHostFromUrl(const std::string& url);
  // An http or https address whose host is localhost, 127.0.0.1 or [::1].
  static bool IsLoopbackUrl(const std::string& url);

  // The first and last port FindFreePort tries.
  static constexpr int kFirstPort = 8000;
  static constexpr int kLastPort = 9000;
};

}  // namespace Tessaron::QELDesktopSDK
