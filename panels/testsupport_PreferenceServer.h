#pragma once
// The local preference service and the loopback sockets the consent tests
// talk to.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qeltest::panels {

// How the local preference service answers "/config/v1/kirn/...".
enum class ServiceMode { Normal, Status500, Garbage, Truncated, Huge, WrongTypes, Slow };

struct SeenRequest {
  std::string method;
  std::string path;           // without the query
  std::string query;          // the raw query text
  std::string authorization;  // "" when absent
};

// cpp-httplib on 127.0.0.1:
//   GET  /config/v1/kirn/<locale>[/<user>]   the preference service
//   HEAD /profile/ok 200, /profile/moved 302, /profile/missing 404
class PreferenceServer {
 public:
  PreferenceServer();
  ~PreferenceServer();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Base() const;  // http://127.0.0.1:<port>/config/v1
  std::string Url(const std::string& path) const;
  std::vector<SeenRequest> Requests();

  std::atomic<ServiceMode> mode{ServiceMode::Normal};
  std::atomic<int> slowMs{3000};
  // The body of a normal answer (JSON text).
  void SetAnswer(const std::string& body);
  // What a normal answer holds by default: three choices and a copy.
  static std::string DefaultAnswer(const std::string& locale);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::mutex lock_;
  std::vector<SeenRequest> requests_;  // guarded by lock_
  std::string answer_;                 // guarded by lock_
  friend struct Impl;
};

// A listening socket on 127.0.0.1 that accepts nothing and answers nothing.
class SilentSocket {
 public:
  SilentSocket();
  ~SilentSocket();
  std::string Url(const std::string& path) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 with nothing listening.
int ClosedLoopbackPort();

}  // namespace qeltest::panels
