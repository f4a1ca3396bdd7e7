/*
 * Runs an HTTP service on the loopback interface that records what it is asked and then answers
 * well or badly on purpose, and provides loopback ports that never answer or refuse. The
 * constructor registers the handlers, binds a free port and starts one thread for the listening
 * loop. Handlers run on the server's own threads, so the request log and the answer body are
 * shared under one lock, while a second lock and a condition variable let the destructor cut slow
 * answers short before it joins the thread.
 */
#include "panels/testsupport_PreferenceServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "tests/support/testsupport_Common.h"

namespace qeltest::panels {

namespace {

// Port 0 lets the kernel choose a free port, so the number is read back from the socket
// afterwards. Returns 0 when the bind fails.
int BindLoopback(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 0;
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

// stopLock is separate from the server's lock_, so a slow answer can wait on it without blocking
// Requests() or SetAnswer().
struct PreferenceServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::mutex stopLock;
  std::condition_variable stopped;
  bool stopping = false;  // guarded by stopLock; releases slow answers
};

// The locale is spliced in as it stands, so it must need no JSON escaping.
std::string PreferenceServer::DefaultAnswer(const std::string& locale) {
  return R"({"preferences": [
      {"consentId": "VORN_PUD_CONTRACTUAL_NECESSITY_DESKTOP", "optIn": true},
      {"consentId": "VORN_PUD_OPTIMIZATION_IMPROVEMENT_DESKTOP", "optIn": false},
      {"consentId": "VORN_PUD_GO_TO_MARKET_DESKTOP", "optIn": true}],
    "userActionRequired": false, "region": "eu",
    "consentCopy": {"title": "Service title", "subtitle": "Service subtitle", "richText": "<p>Service</p>",
      "selectAllText": "All", "okButtonText": "Done", "locale": ")" + locale + R"(",
      "copies": [{"consentId": "VORN_PUD_CONTRACTUAL_NECESSITY_DESKTOP", "consentName": "One", "consentText": "1", "order": 1},
                 {"consentId": "VORN_PUD_OPTIMIZATION_IMPROVEMENT_DESKTOP", "consentName": "Two", "consentText": "2", "order": 2},
                 {"consentId": "VORN_PUD_GO_TO_MARKET_DESKTOP", "consentName": "Three", "consentText": "3", "order": 3}]}})";
}

PreferenceServer::PreferenceServer() : impl_(std::make_unique<Impl>()) {
  answer_ = DefaultAnswer("fr_CA");
  httplib::Server& s = impl_->server;
  // The pattern has to match the whole path: "/config/v1/kirn" and "/config/v1/kirn/fr_CA/user"
  // do, "/config/v1/kirnel" does not.
  s.Get(R"(/config/v1/kirn(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string query;
    // Rebuilt from the decoded parameters, which httplib keeps sorted by name: "?b=2&a=1" is
    // recorded as "a=1&b=2".
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    {
      std::lock_guard<std::mutex> lock(lock_);
      requests_.push_back({req.method, req.path, query, req.get_header_value("Authorization")});
    }
    // Copied out so that lock_ is free while the answer is sent. A slow answer therefore carries
    // the body that was set when its request arrived.
    std::string answer;
    {
      std::lock_guard<std::mutex> lock(lock_);
      answer = answer_;
    }
    switch (mode.load()) {
      case ServiceMode::Normal:
        res.set_content(answer, "application/json");
        break;
      case ServiceMode::Status500:
        res.status = 500;
        res.set_content(answer, "application/json");  // a good body with a bad status counts for nothing
        break;
      case ServiceMode::Garbage:
        res.set_content("<html>not json</html>", "text/html");
        break;
      case ServiceMode::Truncated:
        // Cutting the text in half leaves the JSON objects unclosed, although the content type
        // still promises JSON.
        res.set_content(answer.substr(0, answer.size() / 2), "application/json");
        break;
      case ServiceMode::Huge: {
        // Still valid JSON, with over 9 MiB of padding ahead of the real answer, which sits one
        // level down under "rest".
        std::string big = R"({"pad": ")" + std::string(9 * 1024 * 1024, 'x') + "\", \"rest\": " + answer + "}";
        res.set_content(big, "application/json");
        break;
      }
      case ServiceMode::WrongTypes:
        res.set_content(R"({"preferences": "all of them", "consentCopy": "a string", "userActionRequired": "no"})",
                        "application/json");
        break;
      case ServiceMode::Slow: {
        std::unique_lock<std::mutex> lock(impl_->stopLock);
        // Ends after slowMs or as soon as stopping is set; the predicate keeps a spurious wakeup
        // from ending it early.
        impl_->stopped.wait_for(lock, std::chrono::milliseconds(slowMs.load()), [this] { return impl_->stopping; });
        res.set_content(answer, "application/json");
        break;
      }
    }
  });
  // Builds one handler per status. They are registered with Get because httplib also routes HEAD
  // requests to Get handlers. The status is captured by value, as the handlers outlive this
  // constructor.
  auto head = [this](int status) {
    return [this, status](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(lock_);
        requests_.push_back({req.method, req.path, "", req.get_header_value("Authorization")});
      }
      res.status = status;
      // Nothing is registered for the target, so a client that follows the redirect gets a 404.
      if (status == 302) res.set_header("Location", "/profile/elsewhere");
    };
  };
  s.Get("/profile/ok", head(200));
  s.Get("/profile/moved", head(302));
  s.Get("/profile/missing", head(404));
  // Binding before the thread starts makes the port known here; on failure it stays 0 and ok() is
  // false.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // httplib's stop() acts only on a running server, so the destructor relies on the loop having
  // started.
  qeltest::WaitFor([this] { return impl_->server.is_running(); });
}

PreferenceServer::~PreferenceServer() {
  {
    // Set under the lock, so a handler about to wait cannot miss it. Slow handlers must be
    // released before the join, which would otherwise last as long as they do.
    std::lock_guard<std::mutex> lock(impl_->stopLock);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string PreferenceServer::Base() const { return Url("/config/v1"); }
std::string PreferenceServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> PreferenceServer::Requests() {
  std::lock_guard<std::mutex> lock(lock_);
  return requests_;
}

void PreferenceServer::SetAnswer(const std::string& body) {
  std::lock_guard<std::mutex> lock(lock_);
  answer_ = body;
}

SilentSocket::SilentSocket() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  port_ = BindLoopback(fd_, 0);
  ::listen(fd_, 16);  // connections complete in the backlog; nobody reads them
}

SilentSocket::~SilentSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentSocket::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Binds to obtain a free port and closes the socket without ever listening on it.
int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = BindLoopback(fd, 0);
  ::close(fd);
  return port;
}

}  // namespace qeltest::panels
