#pragma once

// Test-only: pages served over HTTP on loopback, so a test has real origins
// (two servers are two origins).

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qeltest {

class PageServer {
 public:
  // On a port of its own, or on `port` (0 when that port cannot be had).
  explicit PageServer(int port = 0);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  bool ok() const { return port_ > 0; }
  // Serves `html` at `path` (text/html); any other path is 404. Any thread.
  void Add(const std::string& path, const std::string& html);
  std::string Url(const std::string& path) const;  // http://127.0.0.1:<port><path>

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace qeltest
