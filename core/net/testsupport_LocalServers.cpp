#include "core/net/testsupport_LocalServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/net/QelProxyManager.h"
#include "core/net/QelProxyWrapperManager.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/SdkFolders.h"
#include "platform/win32/module.h"
#include "tests/doubles/signtool/TestPki.h"
#include "tests/support/testsupport_Sockets.h"
#include "tests/support/testsupport_Common.h"

extern char** environ;

namespace qeltest::net {

using namespace Tessaron::QELDesktopSDK;

namespace {

// A socket bound to some free port on 127.0.0.1 (the port, or 0).
int BindAnyLoopbackPort(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads back which port it gave.
  a.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = BindAnyLoopbackPort(fd);
  // Once closed, the port is free for anyone, so the number is only a likely candidate. TinyProxy
  // tries again when it turns out to be taken.
  if (fd >= 0) ::close(fd);
  return port;
}

// The socket is bound but never listens: connections are refused, while holding it open keeps
// other programs off the port.
DeadLoopbackPort::DeadLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  port_ = BindAnyLoopbackPort(fd_);
}

DeadLoopbackPort::~DeadLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& folder) {
  qeltest::TestPki pki(folder, "QEL Test Authority");
  qeltest::PkiIdentity server = pki.IssueTlsServer("server", "127.0.0.1");
  TestCertificates c;
  c.folder = folder;
  c.caPem = pki.Root().certPem;
  c.serverPem = server.certPem;
  c.serverKey = server.keyPem;
  // Judged by the files on disk: both certificates must read back non-empty.
  c.ok = !qeltest::ReadFile(c.serverPem).empty() && !qeltest::ReadFile(c.caPem).empty();
  return c;
}

struct LocalHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::mutex stopLock;
  std::condition_variable stopCv;
  bool stopping = false;
};

LocalHttpServer::LocalHttpServer(const TestCertificates* tls) : impl_(std::make_unique<Impl>()) {
  if (tls)
    impl_->server = std::make_unique<httplib::SSLServer>(tls->serverPem.c_str(), tls->serverKey.c_str());
  else
    impl_->server = std::make_unique<httplib::Server>();
  httplib::Server& s = *impl_->server;
  // Runs before routing, so requests for unknown paths are counted and recorded too. Returning
  // Unhandled lets the normal handlers go on.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    ++requests_;
    std::lock_guard<std::mutex> l(lock_);
    lastVia_ = req.get_header_value("Via");
    lastMethod_ = req.method;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json headers = nlohmann::json::object();
    // A header repeated under the same spelling keeps only its last value, because the name is the
    // key.
    for (const auto& [k, v] : req.headers) headers[k] = v;
    nlohmann::json j = {{"method", req.method}, {"headers", headers}, {"body", req.body}};
    res.set_content(j.dump(), "application/json");
  };
  s.Get("/echo", echo);
  s.Post("/echo", echo);
  s.Put("/echo", echo);
  s.Delete("/echo", echo);
  s.Get("/json1k", [](const httplib::Request&, httplib::Response& res) {
    // The opening has 10 characters and each item adds 13, so 76 items reach 998 and a 77th makes
    // 1011; the ending brings the body to 1018 bytes.
    std::string body = "{\"items\":[";
    while (body.size() < 1000) body += "\"abcdefghij\",";
    body += "\"end\"]}";
    res.set_content(body, "application/json");
  });
  auto status = [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::atoi(req.matches[1].str().c_str());
    // A 204 answer must not carry a body.
    if (res.status != 204) res.set_content("status " + req.matches[1].str() + " from the server", "text/plain");
  };
  s.Get(R"(/status/(\d+))", status);
  s.Post(R"(/status/(\d+))", status);
  s.Put(R"(/status/(\d+))", status);
  s.Delete(R"(/status/(\d+))", status);
  s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/echo");
  });
  s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> l(impl_->stopLock);
    // Sleeps for slowMs at most but wakes as soon as stopping is set, so the destructor's join
    // need not sit out the delay.
    impl_->stopCv.wait_for(l, std::chrono::milliseconds(slowMs.load()), [this] { return impl_->stopping; });
    res.set_content("{\"slow\":true}", "application/json");
  });
  s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    size_t total = std::strtoull(req.matches[1].str().c_str(), nullptr, 10);
    res.set_content_provider(total, "application/octet-stream",
                             [total](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string block(64 * 1024, 'x');
                               // One static block serves every request, so a large total costs no
                               // extra memory. For 100000 bytes the first call sends 65536 and the
                               // second 34464.
                               size_t n = std::min({length, block.size(), total - offset});
                               return sink.write(block.data(), n);
                             });
  });
  s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      // The header promises 1000 bytes, but 10 are sent and the next call aborts, so the client
      // sees the body cut short.
      if (offset == 0) return sink.write("{\"partial\"", 10);
      return false;
    });
  });
  s.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> l(lock_);
    res.set_content(fileBody_, "application/json");
  });
  // Small answers go out at once instead of waiting for the peer's ACK.
  s.set_socket_options([](int sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
  // Binding happens here and not in the thread, so Url() has the port as soon as the constructor
  // returns. On failure no thread is started, which the destructor allows for with joinable().
  int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) return;
  port_ = port;
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // Requests and stop() need a running accept loop, so construction ends only after waiting for
  // it.
  qeltest::WaitFor([this] { return impl_->server->is_running(); });
}

LocalHttpServer::~LocalHttpServer() {
  {
    // Changed under stopLock so that a /slow handler cannot miss the signal between testing the
    // flag and going to sleep.
    std::lock_guard<std::mutex> l(impl_->stopLock);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LocalHttpServer::Url(const std::string& path) const {
  // The server object's real type decides the scheme, so no separate flag has to be kept in step.
  bool tls = dynamic_cast<httplib::SSLServer*>(impl_->server.get()) != nullptr;
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string LocalHttpServer::LastVia() {
  std::lock_guard<std::mutex> l(lock_);
  return lastVia_;
}

std::string LocalHttpServer::LastMethod() {
  std::lock_guard<std::mutex> l(lock_);
  return lastMethod_;
}

void LocalHttpServer::SetFileBody(const std::string& body) {
  std::lock_guard<std::mutex> l(lock_);
  fileBody_ = body;
}

RawServer::RawServer(std::string answer) : answer_(std::move(answer)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0) return;
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The pipe is the destructor's way to wake poll, which otherwise waits without a time limit.
  if (::pipe(wakeFd_) != 0) return;
  thread_ = std::thread([this] { Run(); });
}

void RawServer::Run() {
  std::vector<int> held;
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) break;
    // Tested before accept, so a request to stop wins over a connection that is also waiting.
    if (fds[1].revents) break;
    int c = ::accept(listenFd_, nullptr, nullptr);
    if (c < 0) continue;
    // An empty answer makes a silent server: connections are accepted and held open without a
    // reply until Run ends.
    if (answer_.empty()) {
      held.push_back(c);
      continue;
    }
    // Read the request head before answering so the client sees the answer.
    char buf[4096];
    std::string head;
    // Stops at the blank line that ends the headers, or when the peer closes or fails; a request
    // body is not waited for.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }
  for (int c : held) ::close(c);
}

RawServer::~RawServer() {
  if (wakeFd_[1] >= 0) {
    char x = 1;
    (void)!::write(wakeFd_[1], &x, 1);
  }
  // The thread must end before the descriptors are closed, because Run polls them until then.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]})
    if (fd >= 0) ::close(fd);
}

std::string RawServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

TinyProxy::TinyProxy(const std::string& folder, const std::string& user, const std::string& password)
    : folder_(folder) {
  // Up to five tries, each with a new port and a rewritten configuration. If none succeeds, pid_
  // stays unset.
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    int port = FreeLoopbackPort();
    std::ostringstream conf;
    // Running as root, tinyproxy wants to be told which account to use.
    conf << "User root\nGroup root\nPort " << port << "\nListen 127.0.0.1\nTimeout 30\n"
         << "LogFile \"" << folder << "/tinyproxy.log\"\nLogLevel Info\nMaxClients 50\nAllow 127.0.0.1\n"
         << "BasicAuth " << user << " " << password << "\n";
    std::string confPath = folder + "/tinyproxy.conf";
    qeltest::WriteFile(confPath, conf.str());
    // The -d option keeps tinyproxy in the foreground, so the spawned pid is the server itself and
    // can be watched and ended.
    std::vector<std::string> args = {QEL_TINYPROXY_PATH, "-d", "-c", confPath};
    std::vector<char*> argv;
    // These pointers reach into args, which must stay unchanged until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A program that cannot be started at all will not start on another port either, so there is
    // no further try.
    if (rc != 0) break;
    int status;
    bool exited = false;
    // The wait ends when this child holds the listening socket or has exited. Only a live child
    // that also accepts a connection counts as up.
    bool up = qeltest::WaitFor(
                  [&] {
                    // The flag is sticky because waitpid reports the exit once; after the child is
                    // reaped, a later call would not return its pid.
                    exited = exited || ::waitpid(pid, &status, WNOHANG) == pid;
                    // Another program may have taken the port meanwhile.
                    return exited || qeltest::HoldsSocket(pid, qeltest::ListeningSockets(port));
                  },
                  std::chrono::seconds(10)) &&
              !exited && CanConnect(port);
    if (up) {
      pid_ = pid;
      port_ = port;
    } else if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
}

TinyProxy::~TinyProxy() {
  // Set only after a successful start; children of failed tries were already reaped in the
  // constructor.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string TinyProxy::Log() const { return qeltest::ReadFile(folder_ + "/tinyproxy.log"); }

LogCapture::LogCapture(int level) : LogTarget(false) {
  Logger* log = Logger::GetInstance();
  // The old level is restored by the destructor, so overlapping captures must end in reverse order
  // to get the first level back.
  previousLevel_ = log->SetLevel(level);
  log->AddTarget("qeltest::net", this, false);
}

LogCapture::~LogCapture() {
  Logger* log = Logger::GetInstance();
  // Taken off the logger first, since the logger was given a pointer to this object.
  log->RemoveTarget(this);
  log->SetLevel(previousLevel_);
}

void LogCapture::Write(const std::string& line) {
  std::lock_guard<std::mutex> l(lock_);
  lines_.push_back(line);
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard<std::mutex> l(lock_);
  return lines_;
}

bool LogCapture::Contains(const std::string& text) { return Count(text) > 0; }

// Counts lines, not occurrences: a line that holds the text twice adds 1.
int LogCapture::Count(const std::string& text) {
  std::lock_guard<std::mutex> l(lock_);
  int n = 0;
  for (const auto& line : lines_)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

std::string LogCapture::All() {
  std::lock_guard<std::mutex> l(lock_);
  std::string all;
  for (const auto& line : lines_) all += line;
  return all;
}

VornDouble::VornDouble(bool install) {
  dir_ = std::make_unique<qeltest::TempDir>();
  root = dir_->str();
  scope_ = std::make_unique<qeltest::platform::ScopedFolderRoot>(root);
  // The folder root is already redirected here, so without an install the SDK looks into an empty
  // tree and finds no library.
  if (!install) return;
  std::filesystem::path bin = dir_->path() / "CommonProgramFiles" / "Tessaron" / "QelDesktopSDK" / "bin";
  std::filesystem::create_directories(bin);
  installedPath = (bin / "libVornProxyManager.so").string();
  std::filesystem::copy_file(QEL_VORN_DOUBLE_PATH, installedPath);
  // Loaded from the installed path, so answers set through these exports reach the library that
  // the manager calls.
  module_ = LoadLibraryW(std::u16string(installedPath.begin(), installedPath.end()).c_str());
  if (!module_) return;
  HMODULE m = static_cast<HMODULE>(module_);
  setAnswer = reinterpret_cast<decltype(setAnswer)>(GetProcAddress(m, "vornTestSetAnswer"));
  callCount = reinterpret_cast<decltype(callCount)>(GetProcAddress(m, "vornTestCallCount"));
  lastUrl = reinterpret_cast<decltype(lastUrl)>(GetProcAddress(m, "vornTestLastUrl"));
  lastFlag = reinterpret_cast<decltype(lastFlag)>(GetProcAddress(m, "vornTestLastFlag"));
  reset = reinterpret_cast<decltype(reset)>(GetProcAddress(m, "vornTestReset"));
  if (reset) reset();
}

VornDouble::~VornDouble() {
  // The function lives in the module, so it is called before FreeLibrary. The folder goes last,
  // after the module and the redirection that use it.
  if (reset) reset();
  if (module_) FreeLibrary(static_cast<HMODULE>(module_));
  scope_.reset();
  dir_.reset();
}

void ResetProxySingletons() {
  // The manager goes before the wrapper whose library it calls; the next GetInstance builds new
  // ones with an empty cache and an untried load.
  QelProxyManager::GetInstance(kDestroy);
  QelProxyWrapperManager::GetInstance(kDestroy);
  // Settings and the data folder follow the current test root.
  ConfigurationManager::GetInstance(kDestroy);
  ResetSdkDataFolderCache();
}

}  // namespace qeltest::net
