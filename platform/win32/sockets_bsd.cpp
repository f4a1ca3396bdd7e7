// Lock rules: g_lock guards g_startups and g_sockets; no system call that
// can block runs under it except close(2) of a socket being forgotten.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/win32/sockets_internal.h"

namespace qel_platform::sockets {

namespace {

// Winsock numbers (sockets.h cannot be included here).
constexpr int kAfInet = 2, kAfInet6 = 23;
constexpr int kEAcces = 10013, kEFault = 10014, kEInval = 10022, kEMFile = 10024, kENotSock = 10038,
              kEProtoType = 10041, kEProtoNoSupport = 10043, kESockTNoSupport = 10044, kEOpNotSupp = 10045,
              kEAfNoSupport = 10047, kEAddrInUse = 10048, kEAddrNotAvail = 10049, kENoBufs = 10055,
              kEIsConn = 10056, kETimedOut = 10060, kEConnRefused = 10061, kVerNotSupported = 10092, kNotInitialised = 10093;

std::mutex g_lock;
int g_startups = 0;        // guarded by g_lock
std::set<int> g_sockets;  // guarded by g_lock: descriptors that are our sockets

int FromErrno(int e) {
  switch (e) {
    case EACCES:
    case EPERM: return kEAcces;
    case EADDRINUSE: return kEAddrInUse;
    case EADDRNOTAVAIL: return kEAddrNotAvail;
    case EAFNOSUPPORT: return kEAfNoSupport;
    case EMFILE:
    case ENFILE: return kEMFile;
    case ENOBUFS:
    case ENOMEM: return kENoBufs;
    case EPROTONOSUPPORT: return kEProtoNoSupport;
    case ESOCKTNOSUPPORT: return kESockTNoSupport;
    case EPROTOTYPE: return kEProtoType;
    case EOPNOTSUPP: return kEOpNotSupp;
    case EISCONN: return kEIsConn;
    case ECONNREFUSED: return kEConnRefused;
    case ETIMEDOUT: return kETimedOut;
    case EBADF:
    case ENOTSOCK: return kENotSock;
    case EFAULT: return kEFault;
    default: return kEInval;
  }
}

// The descriptor of a socket of ours, or an error.
int Lookup(std::uintptr_t s, int& fd) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_startups == 0) return kNotInitialised;
  if (s > static_cast<std::uintptr_t>(INT32_MAX) || !g_sockets.count(static_cast<int>(s))) return kENotSock;
  fd = static_cast<int>(s);
  return 0;
}

}  // namespace

int Startup(std::uint16_t requested, std::uint16_t* version) {
  unsigned major = requested & 0xff, minor = requested >> 8;
  if (major < 1 || (major == 1 && minor < 1)) return kVerNotSupported;
  if (major > 2 || (major == 2 && minor > 2)) major = 2, minor = 2;
  *version = static_cast<std::uint16_t>(major | (minor << 8));
  std::lock_guard<std::mutex> lock(g_lock);
  ++g_startups;
  return 0;
}

int Cleanup() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_startups == 0) return kNotInitialised;
  // The last cleanup frees every socket still open, as Winsock does.
  if (--g_startups == 0) {
    for (int fd : g_sockets) ::close(fd);
    g_sockets.clear();
  }
  return 0;
}

int Open(int af, int type, int protocol, std::uintptr_t* socket) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_startups == 0) return kNotInitialised;
  }
  int family = af == kAfInet ? AF_INET : af == kAfInet6 ? AF_INET6 : -1;
  if (family < 0) return kEAfNoSupport;
  int kind = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : -1;
  if (kind < 0) return kESockTNoSupport;
  // Close-on-exec: only the standard handles a launch passes reach a child.
  int fd = ::socket(family, kind | SOCK_CLOEXEC, protocol);
  if (fd < 0) return FromErrno(errno);
  std::lock_guard<std::mutex> lock(g_lock);
  g_sockets.insert(fd);
  *socket = static_cast<std::uintptr_t>(fd);
  return 0;
}

namespace {
// An IPv4 address from numbers already in network order.
sockaddr_in IPv4(std::uint16_t netPort, std::uint32_t netAddress) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = netPort;
  in.sin_addr.s_addr = netAddress;
  return in;
}
}  // namespace

int BindIPv4(std::uintptr_t s, std::uint16_t netPort, std::uint32_t netAddress) {
  int fd = -1;
  if (int e = Lookup(s, fd)) return e;
  const sockaddr_in in = IPv4(netPort, netAddress);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof(in)) != 0) return FromErrno(errno);
  return 0;
}

int Listen(std::uintptr_t s, int backlog) {
  int fd = -1;
  if (int e = Lookup(s, fd)) return e;
  if (::listen(fd, backlog < 0 ? 0 : backlog) != 0) return FromErrno(errno);
  return 0;
}

int ConnectIPv4(std::uintptr_t s, std::uint16_t netPort, std::uint32_t netAddress) {
  int fd = -1;
  if (int e = Lookup(s, fd)) return e;
  const sockaddr_in in = IPv4(netPort, netAddress);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof(in)) == 0) return 0;
  if (errno != EINTR) return FromErrno(errno);
  // An interrupted connect goes on by itself: a second connect would fail
  // with EALREADY. Wait for it to end and read its outcome.
  pollfd p{fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, -1);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return FromErrno(errno);
  int error = 0;
  socklen_t size = sizeof(error);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return FromErrno(errno);
  return error == 0 ? 0 : FromErrno(error);
}

int Close(std::uintptr_t s) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_startups == 0) return kNotInitialised;
  if (s > static_cast<std::uintptr_t>(INT32_MAX) || !g_sockets.erase(static_cast<int>(s))) return kENotSock;
  ::close(static_cast<int>(s));
  return 0;
}

int ParseAddress(int family, const char* text, void* out, int* error) {
  if (!text || !out) {
    *error = kEFault;
    return -1;
  }
  if (family == kAfInet) return ::inet_pton(AF_INET, text, out);
  if (family == kAfInet6) return ::inet_pton(AF_INET6, text, out);
  *error = kEAfNoSupport;
  return -1;
}

}  // namespace qel_platform::sockets
