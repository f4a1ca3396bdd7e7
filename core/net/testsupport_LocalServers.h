#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/Logger.h"
#include "platform/win32/testsupport_files.h"
#include "tests/support/testsupport_Common.h"

namespace qeltest::net {

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// A port on 127.0.0.1 that refuses connections while this object lives: it
// stays bound without listening, so no other program (and no outgoing
// connection's own end) can take it in the meantime.
class DeadLoopbackPort {
 public:
  DeadLoopbackPort();
  ~DeadLoopbackPort();
  DeadLoopbackPort(const DeadLoopbackPort&) = delete;
  DeadLoopbackPort& operator=(const DeadLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Certificate authority and server certificate for 127.0.0.1, made fresh
// in a temporary folder.
struct TestCertificates {
  std::string folder;
  std::string caPem;
  std::string serverPem;
  std::string serverKey;
  bool ok = false;
};
TestCertificates MakeTestCertificates(const std::string& folder);

// The in-process HTTP(S) server the tests talk to, on 127.0.0.1:
//   /echo           200, JSON {method, headers, body} of the request
//   /json1k         200, a 1 KB JSON document
//   /status/<n>     status n (201, 204, 404, 500 ...) with a short body
//   /redirect       301 to /echo
//   /slow           answers after `slowMs`
//   /bytes/<n>      200 with n bytes, streamed
//   /truncated      promises 1000 bytes, sends 10 and closes
//   /file           200 with `fileBody`
// Every request is counted; the Via header of the last one is kept (the
// proxy adds one).
class LocalHttpServer {
 public:
  // With certificates the server speaks HTTPS.
  explicit LocalHttpServer(const TestCertificates* tls = nullptr);
  ~LocalHttpServer();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  int RequestCount() const { return requests_.load(); }
  std::string LastVia();
  std::string LastMethod();
  std::atomic<int> slowMs{3000};
  void SetFileBody(const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex lock_;
  std::string lastVia_;
  std::string lastMethod_;
  std::string fileBody_ = "new content";
  friend struct Impl;
};

// A TCP server that answers every connection with fixed bytes and then
// closes; with an empty answer it keeps the connection open, silent, until
// it is destroyed.
class RawServer {
 public:
  explicit RawServer(std::string answer);
  ~RawServer();
  int port() const { return port_; }
  std::string Url(const std::string& path) const;

 private:
  void Run();
  std::string answer_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// tinyproxy on 127.0.0.1 with Basic authentication, started for a test.
class TinyProxy {
 public:
  TinyProxy(const std::string& folder, const std::string& user, const std::string& password);
  ~TinyProxy();
  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  std::string Log() const;

 private:
  std::string folder_;
  int pid_ = -1;
  int port_ = 0;
};

// Collects log lines from the moment it is made, at the given level.
class LogCapture : public Tessaron::QELDesktopSDK::LogTarget {
 public:
  explicit LogCapture(int level = Tessaron::QELDesktopSDK::kLogDev);
  ~LogCapture() override;
  void Write(const std::string& line) override;
  std::vector<std::string> Lines();
  bool Contains(const std::string& text);
  int Count(const std::string& text);
  std::string All();

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
  int previousLevel_ = 0;
};

// Points the known folders at a fresh test root and installs the proxy-library
// double in the kit's common binary folder there (unless `install` is false),
// then binds the double's controls from that copy.
struct VornDouble {
  explicit VornDouble(bool install = true);
  ~VornDouble();
  std::string root;
  std::string installedPath;
  bool ok() const { return setAnswer != nullptr; }
  void (*setAnswer)(int, const char*, const char*, const char*, const char*, std::uint32_t) = nullptr;
  int (*callCount)() = nullptr;
  const char* (*lastUrl)() = nullptr;
  int (*lastFlag)() = nullptr;
  void (*reset)() = nullptr;

 private:
  void* module_ = nullptr;
  std::unique_ptr<qeltest::TempDir> dir_;
  std::unique_ptr<qeltest::platform::ScopedFolderRoot> scope_;
};

// Puts the proxy singletons back to their first state.
void ResetProxySingletons();

}  // namespace qeltest::net
