#include "toolservers/NetworkUtil.h"

#include <algorithm>
#include <stdexcept>

#include "core/runtime/Logger.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "platform/win32/sockets.h"

namespace Tessaron::QELDesktopSDK {

namespace {

struct UrlParts {
  std::string scheme;
  std::string host;  // lower case, IPv6 with brackets
  std::string port;  // the text after the host's colon; "" for none
  bool hasPort = false;
  bool ok = false;
};

// Splits "scheme://[userinfo@]host[:port][/...]" by the generic syntax, so
// that "http://localhost@example.com" has the host example.com.
UrlParts SplitUrl(const std::string& url) {
  UrlParts p;
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return p;
  p.scheme = ToLower(url.substr(0, sep));
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  size_t hostEnd;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return p;
    hostEnd = close + 1;
  } else {
    hostEnd = authority.find(':');
    if (hostEnd == std::string::npos) hostEnd = authority.size();
  }
  p.host = ToLower(authority.substr(0, hostEnd));
  if (hostEnd < authority.size()) {
    if (authority[hostEnd] != ':') return p;  // text after "]" that is not a port
    p.hasPort = true;
    p.port = authority.substr(hostEnd + 1);
  }
  p.ok = true;
  return p;
}

void LogSocketFailure(const char* what, int error) {
  QEL_LOG_DEBUG("NetworkUtil::IsPortFree: %s failed with errno: %d, errMsg: %s.", what, error,
                FormatErrorText(static_cast<std::uint32_t>(error)).c_str());
}

// Runs `use` (socket, address) on a new TCP socket and the loopback address
// of `port`; false when either cannot be made. Only the free-port check logs
// its failures: the readiness wait polls.
template <typename Use>
bool WithLoopbackSocket(std::uint16_t port, bool logFailures, Use use) {
  WSADATA data;
  const int started = WSAStartup(MAKEWORD(2, 2), &data);
  if (started != 0) {
    if (logFailures) QEL_LOG_DEBUG("NetworkUtil::IsPortFree: WSAStartup failed with error: %d", started);
    return false;
  }
  bool result = false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    if (logFailures) LogSocketFailure("Socket function", WSAGetLastError());
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) == 1) {
      result = use(s, address);
    } else if (logFailures) {
      QEL_LOG_DEBUG("NetworkUtil::IsPortFree: Error in IP address conversion. inet_pton failed with errno: %d, "
                    "errMsg: %s.",
                    WSAGetLastError(), FormatErrorText(static_cast<std::uint32_t>(WSAGetLastError())).c_str());
    }
    closesocket(s);
  }
  WSACleanup();
  return result;
}

}  // namespace

bool NetworkUtil::IsPortFree(std::uint16_t port) {
  return WithLoopbackSocket(port, true, [](SOCKET s, const sockaddr_in& address) {
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == SOCKET_ERROR) {
      LogSocketFailure("bind function", WSAGetLastError());
      return false;
    }
    return listen(s, 0) != SOCKET_ERROR;
  });
}

bool NetworkUtil::IsPortListening(std::uint16_t port) {
  return WithLoopbackSocket(port, false, [](SOCKET s, const sockaddr_in& address) {
    return connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  });
}

int NetworkUtil::FindFreePort() { return FindFreePortIn(kFirstPort, kLastPort); }

int NetworkUtil::FindFreePortIn(int first, int last) {
  for (int port = std::max(first, 1); port <= std::min(last, 65535); ++port)
    if (IsPortFree(static_cast<std::uint16_t>(port))) return port;
  return -1;
}

bool NetworkUtil::ReadPortFromUrl(const std::string& url, int& port, std::string& error) {
  port = -1;
  error.clear();
  UrlParts p = SplitUrl(url);
  if (!p.ok) {
    if (p.scheme.empty()) return true;  // not an address with an authority
    error = "invalid port";
    return false;
  }
  if (!p.hasPort || p.port.empty()) return true;
  if (p.port.find_first_not_of("0123456789") != std::string::npos) {
    error = "invalid port";
    return false;
  }
  try {
    port = std::stoi(p.port);
  } catch (const std::exception& e) {
    error = e.what();
    port = -1;
    return false;
  }
  return true;
}

int NetworkUtil::GetPortFromUrl(const std::string& url) {
  int port = -1;
  std::string error;
  return ReadPortFromUrl(url, port, error) ? port : -1;
}

std::string NetworkUtil::GetHostFromUrl(const std::string& url) {
  UrlParts p = SplitUrl(url);
  return p.ok ? p.host : std::string();
}

bool NetworkUtil::IsLoopbackUrl(const std::string& url) {
  UrlParts p = SplitUrl(url);
  if (!p.ok || (p.scheme != "http" && p.scheme != "https")) return false;
  return p.host == "localhost" || p.host == "127.0.0.1" || p.host == "[::1]";
}

}  // namespace Tessaron::QELDesktopSDK
