/*
 * Starts a headless Chromium and exchanges JSON messages with it over a pair of pipes. ForFolder
 * reuses a live browser for a user data folder or launches one. Send writes a message; a reader
 * thread for each browser splits the incoming bytes and routes them to a waiting answer callback,
 * a session listener or the browser listeners. That thread holds the browser weakly and the
 * process record strongly, so it can still reap the child once the browser object is gone. When
 * the pipe ends, pending calls get an error answer before the death listeners run.
 */
#include "platform/webview2/devtools_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/webview2/testsupport_webview2.h"

extern char** environ;

// Lock rules: writeMutex_ serialises pipe writes; mutex_ guards the maps of
// a browser and is never held while a callback or listener runs, nor while
// writing. g_folders_mutex guards the folder registry and the path setting.

namespace qel_wv2 {

namespace {

std::mutex g_folders_mutex;
auto* g_folders = new std::map<std::string, std::weak_ptr<DevToolsBrowser>>();  // g_folders_mutex
std::string* g_chromium_setting = new std::string();                            // g_folders_mutex
// Children spawned and not yet reaped. It drops after waitpid in ReadLoop, not when the pipe
// closes.
std::atomic<int> g_live{0};

bool IsExecutable(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Returns the first match in PATH order, or an empty string. Empty entries are skipped: "/a::/b"
// yields "/a" (0 to 2), nothing at 3, then "/b" (4 to 6), and start = 7 ends the loop.
std::string SearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (!dir.empty() && IsExecutable(dir + "/" + name)) return dir + "/" + name;
    start = end + 1;
  }
  return {};
}

int HighFd(int fd) {
  // Keeps the pipe ends clear of 3 and 4, where the child's copies go.
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return h;
}

// A pidfd becomes readable when its process exits, so this waits without reaping. False means a
// timeout or a failed poll; an interrupted poll starts again with the full timeout.
bool WaitExit(int pidfd, int timeoutMs) {
  pollfd p{pidfd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Has the "error" member that Call checks for, so a closed browser looks like any failed command.
Json ClosedAnswer() { return Json{{"error", {{"code", -32000}, {"message", "browser closed"}}}}; }

}  // namespace

std::string DevToolsBrowser::FindExecutable() {
  std::string setting;
  {
    std::lock_guard<std::mutex> lock(g_folders_mutex);
    setting = *g_chromium_setting;
  }
  // A configured path that is not executable gives an empty result; PATH is not tried as a
  // fallback.
  if (!setting.empty()) return IsExecutable(setting) ? setting : std::string();
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    std::string p = SearchPath(name);
    if (!p.empty()) return p;
  }
  return {};
}

int DevToolsBrowser::LiveCount() { return g_live.load(); }

std::shared_ptr<DevToolsBrowser> DevToolsBrowser::Launch(const std::string& executable,
                                                         const std::string& userDataFolder) {
  if (executable.empty()) return nullptr;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  // If out[1] were itself 3, the first dup2 below would overwrite it before the second could copy
  // it to 4.
  for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) *fd = HighFd(*fd);

  std::vector<std::string> args = {executable,
                                   "--headless=new",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + userDataFolder,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-sync",
                                   "--disable-component-update",
                                   "--disable-breakpad",
                                   "--disable-crash-reporter",
                                   "--disable-quic",
                                   "--disable-domain-reliability",
                                   "--disable-client-side-phishing-detection",
                                   "--disable-default-apps",
                                   "--disable-extensions",
                                   "--no-pings",
                                   "--metrics-recording-only",
                                   "--disable-popup-blocking",
                                   // Pages restored from the back-forward cache raise no load event.
                                   "--disable-features=BackForwardCache",
                                   // The browser stays on this machine: only loopback names
                                   // resolve, so no page or browser service asks a resolver.
                                   "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
                                   "--password-store=basic",
                                   "--mute-audio",
                                   "about:blank"};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  // argv borrows pointers into the strings of args, so args must be complete before this point.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The browser reads commands on 3 and writes answers on 4. The dup2 copies lose the
  // close-on-exec flag, so they survive into the child, and everything from 5 up is closed there.
  posix_spawn_file_actions_adddup2(&fa, in[0], 3);
  posix_spawn_file_actions_adddup2(&fa, out[1], 4);
  posix_spawn_file_actions_addclosefrom_np(&fa, 5);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &fa, nullptr, argv.data(), environ);
  // The child has its own copies by now. Were out[1] left open here, the reader would never see
  // end of file when the browser exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  g_live.fetch_add(1);
  std::shared_ptr<DevToolsBrowser> b(new DevToolsBrowser());
  b->proc_ = std::make_shared<Process>();
  b->proc_->pid = pid;
  // Names this very process even if the pid number is used again later. It is -1 on failure, and
  // the timed waits and kills are then skipped.
  b->proc_->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  b->proc_->readFd = out[0];
  b->writeFd_ = in[1];
  b->folder_ = userDataFolder;
  // A strong pointer here would keep the browser alive for as long as its pipe stays open, and the
  // destructor would not run when the last user lets go.
  b->reader_ = std::thread(&DevToolsBrowser::ReadLoop, std::weak_ptr<DevToolsBrowser>(b), b->proc_);
  return b;
}

std::shared_ptr<DevToolsBrowser> DevToolsBrowser::ForFolder(const std::string& executable,
                                                            const std::string& folder) {
  // Held across Launch, so two callers asking for one folder cannot both start a browser on it.
  // The registry holds weak pointers and does not prolong a browser's life; a dead entry is
  // overwritten by the next successful launch.
  std::lock_guard<std::mutex> lock(g_folders_mutex);
  auto it = g_folders->find(folder);
  if (it != g_folders->end()) {
    if (auto b = it->second.lock(); b && b->alive()) return b;
  }
  auto b = Launch(executable, folder);
  if (b) (*g_folders)[folder] = b;
  return b;
}

// Runs when both the browser and its reader have let go, so the reader never uses a descriptor
// closed under it.
DevToolsBrowser::Process::~Process() {
  if (pidfd >= 0) ::close(pidfd);
  if (readFd >= 0) ::close(readFd);
}

DevToolsBrowser::~DevToolsBrowser() {
  // Asked to close, the browser ends at once; a closed pipe alone makes it
  // linger for a while.
  if (alive_.load()) Send("Browser.close", Json::object(), "", nullptr);
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (writeFd_ >= 0) ::close(writeFd_);
    writeFd_ = -1;
  }
  FailPending();
  // A closed pipe makes the browser quit; one that does not is killed. The
  // reader reaps it.
  if (!proc_->reaped.load() && proc_->pidfd >= 0 && !WaitExit(proc_->pidfd, 3000)) Kill();
  // The last reference may be the one ReadLoop took for a dispatch, which puts this destructor on
  // the reader thread. Joining itself would deadlock, so the thread is detached and finishes
  // reaping with its own Process reference.
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
    else reader_.join();
  }
}

// Only signals; waitpid stays with the reader thread.
void DevToolsBrowser::Kill() {
  if (proc_->reaped.load() || proc_->pidfd < 0) return;
  ::syscall(SYS_pidfd_send_signal, proc_->pidfd, SIGKILL, nullptr, 0);
}

void DevToolsBrowser::FailPending() {
  std::map<long long, AnswerFn> pending;
  {
    // Setting ended_ and taking the map under one lock leaves no gap: a callback registered
    // earlier is answered below, and a later Send returns false. A second call finds the map
    // empty.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    pending.swap(pending_);
  }
  const Json closed = ClosedAnswer();
  for (auto& [id, fn] : pending) fn(closed);
}

// True means the whole message was written, not that it was answered. An empty sessionId addresses
// the browser itself, and null params are sent as an empty object.
bool DevToolsBrowser::Send(const std::string& method, const Json& params, const std::string& sessionId,
                           AnswerFn onAnswer) {
  long long id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return false;
    id = nextId_++;
    // Registered before the write, because the reader thread may receive the answer before write
    // returns.
    if (onAnswer) pending_[id] = std::move(onAnswer);
  }
  Json msg{{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}};
  if (!sessionId.empty()) msg["sessionId"] = sessionId;
  // Invalid UTF-8 is replaced; the default handler would throw.
  std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  // A NUL byte ends each message on the pipe, in both directions.
  text.push_back('\0');
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    size_t off = 0;
    // A pipe may take part of the text: if 60 of 100 bytes go out, off becomes 60 and the next
    // round writes the other 40. Holding the lock for the whole loop keeps messages from
    // interleaving.
    while (ok && off < text.size()) {
      if (writeFd_ < 0) {
        ok = false;
        break;
      }
      ssize_t n = ::write(writeFd_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else off += static_cast<size_t>(n);
    }
  }
  if (!ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(id);
  }
  return ok;
}

// Turns Send into a blocking call. A failed send, a timeout and an error answer all give nullopt;
// otherwise the whole message is returned, not just its result. Do not call it from a callback or
// listener on the reader thread: that thread delivers the answer, so the wait could only time out.
std::optional<Json> DevToolsBrowser::Call(const std::string& method, const Json& params,
                                          const std::string& sessionId, uint32_t timeoutMs) {
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Json> answer;
  };
  // Shared with the callback, since a late answer may arrive after a timeout has ended this frame.
  auto w = std::make_shared<Waiter>();
  if (!Send(method, params, sessionId, [w](const Json& a) {
        std::lock_guard<std::mutex> lock(w->m);
        w->answer = a;
        w->cv.notify_all();
      }))
    return std::nullopt;
  std::unique_lock<std::mutex> lock(w->m);
  if (!w->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return w->answer.has_value(); }))
    return std::nullopt;
  if (w->answer->contains("error")) return std::nullopt;
  return w->answer;
}

// One listener per session: a new one replaces the old, and an empty function removes it.
void DevToolsBrowser::SetSessionListener(const std::string& sessionId, EventFn fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fn) sessions_[sessionId] = std::move(fn);
  else sessions_.erase(sessionId);
}

void DevToolsBrowser::AddBrowserListener(void* owner, EventFn fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  browserListeners_[owner] = std::move(fn);
}

void DevToolsBrowser::RemoveBrowserListener(void* owner) {
  // Declared before the lock so that it is destroyed after the unlock; whatever the listener
  // captured is then released without mutex_ held.
  EventFn old;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = browserListeners_.find(owner);
  if (it != browserListeners_.end()) {
    old = std::move(it->second);
    browserListeners_.erase(it);
  }
}

void DevToolsBrowser::AddDeathListener(void* owner, std::function<void()> fn) {
  bool endedAlready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    endedAlready = ended_;
    if (!endedAlready) deathListeners_[owner] = fn;
  }
  // The browser is already gone, so fn is not stored but runs on the caller's thread before this
  // returns.
  if (endedAlready) fn();
}

void DevToolsBrowser::RemoveDeathListener(void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  deathListeners_.erase(owner);
}

void DevToolsBrowser::ReadLoop(std::weak_ptr<DevToolsBrowser> weak, std::shared_ptr<Process> proc) {
  std::string buf;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    ssize_t n = ::read(proc->readFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0, nul;
    // One read may hold several messages or a part of one. With "A\0B\0C" in buf, A and B are
    // dispatched, start ends at 4, and C stays for the next read to complete.
    while ((nul = buf.find('\0', start)) != std::string::npos) {
      // Locked anew for each message, so the browser can be destroyed between two of them; what
      // arrives after that is dropped.
      if (auto self = weak.lock()) self->Dispatch(buf.substr(start, nul - start));
      start = nul + 1;
    }
    buf.erase(0, start);
  }
  if (auto self = weak.lock()) self->Ended();
  // The process closed its end: it is ending. Reap it (killing it when it
  // lingers) so no zombie is left.
  if (proc->pidfd >= 0 && !WaitExit(proc->pidfd, 5000))
    ::syscall(SYS_pidfd_send_signal, proc->pidfd, SIGKILL, nullptr, 0);
  int status = 0;
  while (::waitpid(proc->pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Set only after waitpid, which tells Kill and the destructor that there is nothing left to wait
  // for or signal.
  proc->reaped.store(true);
  g_live.fetch_sub(1);
}

// Runs on the reader thread. A message with an id answers an earlier Send; one without is an
// event, sent to its session's listener or, with no session, to the browser listeners. Text that
// is not a JSON object is ignored, as parsing is told not to throw.
void DevToolsBrowser::Dispatch(const std::string& text) {
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  if (msg.contains("id")) {
    AnswerFn fn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(msg["id"].get<long long>());
      if (it == pending_.end()) return;
      // Taken out of the map before it runs, so an answer callback fires at most once and may
      // itself call Send.
      fn = std::move(it->second);
      pending_.erase(it);
    }
    fn(msg);
    return;
  }
  auto m = msg.find("method");
  if (m == msg.end() || !m->is_string()) return;
  const std::string method = *m;
  const Json& params = msg.contains("params") ? msg["params"] : Json::object();
  if (auto s = msg.find("sessionId"); s != msg.end() && s->is_string()) {
    EventFn fn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = sessions_.find(s->get<std::string>());
      if (it == sessions_.end()) return;
      fn = it->second;
    }
    fn(method, params);
    return;
  }
  // Works on a copy, so a listener may add or remove listeners while the loop runs.
  std::vector<EventFn> fns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [k, fn] : browserListeners_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn(method, params);
}

void DevToolsBrowser::Ended() {
  // Cleared first, so ForFolder stops handing out this browser and the destructor does not send
  // Browser.close into a dead pipe.
  alive_.store(false);
  std::map<void*, std::function<void()>> deaths;
  std::map<std::string, EventFn> sessions;
  std::map<void*, EventFn> listeners;
  {
    // Swapping into locals lets the death listeners run, and the dropped functions be destroyed,
    // without mutex_ held.
    std::lock_guard<std::mutex> lock(mutex_);
    deaths.swap(deathListeners_);
    sessions.swap(sessions_);
    listeners.swap(browserListeners_);
  }
  FailPending();
  for (auto& [k, fn] : deaths) fn();
}

}  // namespace qel_wv2

namespace qeltest::platform {

// Takes effect at the next FindExecutable; running browsers are not touched. An empty path brings
// back the PATH search.
void SetChromiumPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(qel_wv2::g_folders_mutex);
  *qel_wv2::g_chromium_setting = path;
}
std::string ScopedChromiumPath::ChromiumPathSetting() {
  std::lock_guard<std::mutex> lock(qel_wv2::g_folders_mutex);
  return *qel_wv2::g_chromium_setting;
}
std::string ChromiumPath() { return qel_wv2::DevToolsBrowser::FindExecutable(); }
int LiveBrowserCount() { return qel_wv2::DevToolsBrowser::LiveCount(); }

}  // namespace qeltest::platform
