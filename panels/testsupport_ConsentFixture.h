#pragma once
// A fresh data folder, temporary folder and settings file per test, and the
// local preference service the consent code talks to.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/testsupport_RuntimeFolders.h"

namespace consenttest {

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

class ConsentTest : public qeltest::RuntimeFolders {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes QelSDKGlobal.config and makes the settings be read again.
  void WriteSettings(const std::string& json);
  std::string ConsentFolder() const { return DataFolder() + "/UserConsent"; }
  std::string AlternateFolder() const { return Root() + "/ProgramData/Tessaron/QELSDK/UserConsent"; }
  // Sets a file's last-write time to `secondsAgo` before now.
  void Age(const std::string& path, long long secondsAgo);
};

}  // namespace consenttest
