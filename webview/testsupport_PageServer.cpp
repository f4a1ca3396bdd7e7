#include "webview/testsupport_PageServer.h"

#include <httplib.h>

#include <thread>

#include "tests/support/testsupport_Common.h"

namespace qeltest {

struct PageServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::mutex lock;
  std::map<std::string, std::string> pages;  // guarded by lock
};

PageServer::PageServer(int port) : impl_(std::make_unique<Impl>()) {
  impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(impl_->lock);
    auto it = impl_->pages.find(req.path);
    if (it == impl_->pages.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "text/html; charset=utf-8");
  });
  // A connection the browser opened ahead of need holds a worker in the
  // keep-alive wait, which stop() does not cut short: keep that wait short.
  impl_->server.set_keep_alive_timeout(1);
  if (port > 0)
    port_ = impl_->server.bind_to_port("127.0.0.1", port) ? port : 0;
  else
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  // Connections wait in the bound socket's backlog until the loop runs.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() before the loop runs is lost and the loop would never end.
  WaitFor([this] { return impl_->server.is_running(); });
}

PageServer::~PageServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void PageServer::Add(const std::string& path, const std::string& html) {
  std::lock_guard<std::mutex> l(impl_->lock);
  impl_->pages[path] = html;
}

std::string PageServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace qeltest
