/*
 * Implements Win32 process, pipe, standard handle, command line and process snapshot calls on
 * Linux with posix_spawn or fork, pidfds, epoll and /proc. CreateProcessImpl turns its arguments
 * into a SpawnPlan, starts the child and passes its pid to TrackProcess, which registers one
 * shared ProcessState and gives it to the watcher thread. When the pidfd reports the end, the
 * watcher collects the status and publishes the exit code under KernelMutex, where waits and
 * GetExitCodeProcess read it. Process handles are thin views of that shared state, each with its
 * own access rights.
 */
#include "platform/win32/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/win32/errors.h"
#include "platform/win32/files.h"
#include "platform/win32/kernel_object.h"
#include "platform/win32/process_internal.h"
#include "platform/win32/text.h"

extern char** environ;

#ifndef P_PIDFD
// Some C library headers lack this name; the value is the one the kernel's waitid takes for a
// pidfd.
#define P_PIDFD 3
#endif

namespace qel_platform {

namespace {

constexpr DWORD kErrorBadLength = 24;

// Both helpers make the system call directly, so they return -1 and set errno on failure.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// One process, shared by every handle opened for it. `exited` and the
// codes are guarded by KernelMutex().
struct ProcessState {
  pid_t pid = 0;
  // Owned by the state and closed by its destructor, so the descriptor stays valid while a handle
  // or the watcher still holds the state.
  int pidfd = -1;
  bool child = false;  // started here: its exit status can be collected
  bool exited = false;
  DWORD exitCode = STILL_ACTIVE;
  // Set before the kill signal goes out, so that ExitCodeFromStatus can tell a requested end from
  // a foreign SIGKILL.
  bool terminateRequested = false;
  UINT terminateCode = 0;
  ~ProcessState() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

// A handle's view of a process: the rights it was opened with. The thread
// handle of a new process is the same object kind marked as a thread.
class ProcessObject : public KernelObject {
 public:
  ProcessObject(std::shared_ptr<ProcessState> s, DWORD access) : state(std::move(s)), access(access) {}
  // A handle opened without SYNCHRONIZE cannot be waited on, even though its process is tracked
  // like the others.
  bool IsWaitable() const override { return (access & SYNCHRONIZE) != 0; }
  // Reads a field guarded by KernelMutex, so the caller must hold that mutex.
  bool IsSignaledLocked(DWORD) const override { return state->exited; }
  std::shared_ptr<ProcessState> state;
  DWORD access;
};

// Processes by id while they run, so that opening a child of this process
// finds its state (and its exit code) rather than a new view.
struct Registry {
  std::mutex mutex;
  // Weak entries do not keep a state alive; while a process runs, the watcher's map holds the
  // strong reference.
  std::unordered_map<pid_t, std::weak_ptr<ProcessState>> byPid;
};
// Allocated once and never destroyed, because the detached watcher thread may still use it while
// the process is exiting.
Registry& Processes() {
  static auto* r = new Registry();
  return *r;
}

// Maps a Linux exit status to a Windows one. A normal exit keeps its low 8 bits, fatal signals
// become the matching exception codes, and the rest become 128 plus the signal: SIGTERM (15) gives
// 143.
DWORD ExitCodeFromStatus(const siginfo_t& si, const ProcessState& st) {
  if (si.si_code == CLD_EXITED) return static_cast<DWORD>(si.si_status & 0xFF);
  int sig = si.si_status;
  // A SIGKILL that TerminateProcess did not ask for falls through to the default and gives 128 + 9
  // = 137.
  if (sig == SIGKILL && st.terminateRequested) return st.terminateCode;
  switch (sig) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005;  // access violation
    case SIGILL: return 0xC000001D;
    case SIGFPE: return 0xC0000094;
    case SIGABRT: return 3;  // what abort() leaves on Windows
    default: return 128u + static_cast<DWORD>(sig);
  }
}

// One thread watches every pidfd and marks a process ended (collecting a
// child's status) as soon as it exits, so waits sleep on the kernel
// condition like every other object.
class Watcher {
 public:
  Watcher() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    // The thread uses epfd_ at once, so the epoll descriptor has to exist before it starts.
    std::thread([this] { Run(); }).detach();
  }
  void Add(const std::shared_ptr<ProcessState>& st) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map entry and the epoll registration are made under one lock, so Run cannot receive an
    // event and miss its entry. A process that has already ended is no problem: its pidfd is
    // readable, and epoll reports it right after the registration. The strong reference also keeps
    // a child's state until it is reaped, even if every handle is closed earlier.
    watched_[st->pidfd] = st;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = st->pidfd;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, st->pidfd, &ev);
  }

 private:
  void Run() {
    epoll_event events[16];
    for (;;) {
      int n = ::epoll_wait(epfd_, events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<ProcessState> st;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = watched_.find(events[i].data.fd);
          if (it == watched_.end()) continue;
          // Moving the reference out keeps the state, and so the pidfd, alive through the epoll
          // removal and Finish. Without the removal, the pidfd would stay readable and wake the
          // loop again and again.
          st = std::move(it->second);
          watched_.erase(it);
          ::epoll_ctl(epfd_, EPOLL_CTL_DEL, st->pidfd, nullptr);
        }
        // Runs after mutex_ is released, so Add is not held up by the wait and the two other locks
        // taken there.
        Finish(st);
      }
    }
  }
  static void Finish(const std::shared_ptr<ProcessState>& st) {
    siginfo_t si{};
    bool known = false;
    // Only a parent can collect an exit status; for other processes `known` stays false and the
    // code becomes 0.
    if (st->child) {
      int r;
      do {
        r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(st->pidfd), &si, WEXITED);
      } while (r < 0 && errno == EINTR);
      known = r == 0;
    }
    {
      std::lock_guard<std::mutex> lock(Processes().mutex);
      auto it = Processes().byPid.find(st->pid);
      // The child has been reaped by now, so its pid may already belong to a newer process with
      // its own entry; the comparison leaves such an entry in place.
      if (it != Processes().byPid.end() && it->second.lock() == st) Processes().byPid.erase(it);
    }
    std::lock_guard<std::mutex> lock(KernelMutex());
    // The status of a process that is not a child cannot be collected.
    st->exitCode = known ? ExitCodeFromStatus(si, *st) : 0;
    // Set together with the code under KernelMutex and before the notification, so a woken waiter
    // sees both.
    st->exited = true;
    NotifyKernelChangeLocked();
  }

  int epfd_ = -1;
  std::mutex mutex_;
  std::unordered_map<int, std::shared_ptr<ProcessState>> watched_;
};

Watcher& TheWatcher() {
  static auto* w = new Watcher();  // lives as long as the process
  return *w;
}

// Takes over pidfd. The state is registered before it is watched, because the watcher may finish a
// short-lived process immediately and must find the entry to remove.
std::shared_ptr<ProcessState> TrackProcess(pid_t pid, int pidfd, bool child) {
  auto st = std::make_shared<ProcessState>();
  st->pid = pid;
  st->pidfd = pidfd;
  st->child = child;
  {
    std::lock_guard<std::mutex> lock(Processes().mutex);
    Processes().byPid[pid] = st;
  }
  TheWatcher().Add(st);
  return st;
}

// ---- command line ---------------------------------------------------------

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The Windows rules: white space separates arguments outside quotes; 2n
// backslashes before a quote give n and the quote toggles quoting; 2n+1 give
// n and a literal quote; other backslashes are literal; inside quotes a
// doubled quote is a literal one. The program name (the first argument)
// ends at the first blank outside quotes and takes quotes as delimiters only.
std::vector<std::u16string> SplitCommandLine(const char16_t* s) {
  std::vector<std::u16string> out;
  if (!s) return out;
  size_t i = 0;
  std::u16string cur;
  bool quoted = false;
  // Backslashes are ordinary characters here, so "C:\a b\x.exe" in quotes gives C:\a b\x.exe. An
  // empty string still yields one empty argument, while a null pointer yields none.
  while (s[i] && (quoted || !IsBlank(s[i]))) {
    if (s[i] == u'"') quoted = !quoted;
    else cur.push_back(s[i]);
    ++i;
  }
  out.push_back(cur);
  for (;;) {
    while (s[i] && IsBlank(s[i])) ++i;
    if (!s[i]) break;
    cur.clear();
    quoted = false;
    while (s[i]) {
      if (!quoted && IsBlank(s[i])) break;
      if (s[i] == u'\\') {
        size_t n = 0;
        while (s[i] == u'\\') {
          ++n;
          ++i;
        }
        if (s[i] == u'"') {
          // Two backslashes before a quote give one, and the quote is left for the next pass to
          // toggle quoting. Three give one backslash plus a literal quote, which is consumed here.
          cur.append(n / 2, u'\\');
          if (n % 2) {
            cur.push_back(u'"');
            ++i;
          }
        } else {
          cur.append(n, u'\\');
        }
        continue;
      }
      if (s[i] == u'"') {
        // The doubled quote is consumed without leaving quoted mode, so "a""b c" with its outer
        // quotes is the single argument a"b c.
        if (quoted && s[i + 1] == u'"') {
          cur.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      cur.push_back(s[i]);
      ++i;
    }
    // Pushed even when empty, so a bare pair of quotes counts as an argument.
    out.push_back(cur);
  }
  return out;
}

// ---- executables, environments, standard handles -------------------------

bool IsRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string HostExecutable() {
  char buf[4096];
  // readlink adds no terminator, so the returned count sets the length; a failure gives an empty
  // string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string HostFolder() {
  std::string p = HostExecutable();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// Finds the file the way CreateProcessW does for a name without a folder:
// the host's folder, the current folder, then PATH.
bool ResolveExecutable(const std::string& name, bool search, std::string& out, DWORD& error) {
  error = ERROR_FILE_NOT_FOUND;
  if (name.empty()) return false;
  // Without a search, or with a folder in the name, the name is taken as it stands and PATH is not
  // consulted. A path that exists but is not a regular file, such as a folder, gives
  // ERROR_ACCESS_DENIED instead of "not found".
  if (!search || name.find('/') != std::string::npos) {
    if (!IsRegularFile(name)) {
      struct stat st {};
      error = ::stat(name.c_str(), &st) == 0 ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
      return false;
    }
    out = name;
    return true;
  }
  std::vector<std::string> dirs;
  dirs.push_back(HostFolder());
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd))) dirs.emplace_back(cwd);
  const char* path = ::getenv("PATH");
  // This is the PATH of the calling process, not one from the environment block meant for the
  // child. Empty entries are dropped.
  std::stringstream ss(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string d;
  while (std::getline(ss, d, ':'))
    if (!d.empty()) dirs.push_back(d);
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (IsRegularFile(candidate)) {
      out = candidate;
      return true;
    }
  }
  return false;
}

// Entries without a name ("=C:=...", "=x") or without '=' and entries that
// are not valid text are left out: the platform cannot carry them.
bool ValidEnvEntry(const std::string& e) { return e.size() > 1 && e[0] != '=' && e.find('=') != std::string::npos; }

// The block is a run of zero-terminated entries closed by an empty one: "A=1", "B=2", "" gives two
// strings. Only the UTF-16 form is checked for valid text; the byte form is copied as it is.
std::vector<std::string> ParseEnvironment(LPVOID block, bool unicode) {
  std::vector<std::string> out;
  if (unicode) {
    const char16_t* p = static_cast<const char16_t*>(block);
    while (*p) {
      size_t n = 0;
      while (p[n]) ++n;
      bool ok = true;
      std::string e = WideToUtf8(p, n, &ok);
      if (ok && ValidEnvEntry(e)) out.push_back(std::move(e));
      // Steps over the entry and its terminator, whether or not the entry was kept; landing on a
      // zero ends the loop.
      p += n + 1;
    }
  } else {
    const char* p = static_cast<const char*>(block);
    while (*p) {
      std::string e(p);
      if (ValidEnvEntry(e)) out.push_back(e);
      p += e.size() + 1;
    }
  }
  return out;
}

// The process-wide table behind GetStdHandle and SetStdHandle. `made` records that a slot has been
// decided, which a null handle alone could not show.
struct StdHandles {
  std::mutex mutex;
  HANDLE h[3] = {nullptr, nullptr, nullptr};
  bool made[3] = {false, false, false};
};
StdHandles& Std() {
  static auto* s = new StdHandles();
  return *s;
}

int StdIndex(DWORD which) {
  if (which == STD_INPUT_HANDLE) return 0;
  if (which == STD_OUTPUT_HANDLE) return 1;
  if (which == STD_ERROR_HANDLE) return 2;
  return -1;
}

// A fresh close-on-exec copy above the standard descriptors, so the child
// side can be arranged without one target overwriting another's source.
int DupHigh(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

// The descriptor a handle given for the child stands for, or -1.
int ChildFd(HANDLE h, bool inheritHandles) {
  // Both conditions must hold, as on Windows: the call asks for inheritance and the handle itself
  // is marked inheritable. A refused handle leads to /dev/null in the child.
  if (!h || h == INVALID_HANDLE_VALUE || !inheritHandles || !IsHandleInheritable(h)) return -1;
  auto obj = LookupHandle(h);
  return obj ? obj->Fd() : -1;
}

struct SpawnPlan {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  bool newGroup = false;  // CREATE_NEW_PROCESS_GROUP: the child leads a process group of its own
  int fds[3] = {-1, -1, -1};  // high copies owned by the plan, -1 = /dev/null
  // The copies are for the child only; the parent's set is closed when the plan goes out of scope,
  // on success and failure alike. A pipe end kept open here would stop its reader from seeing end
  // of file.
  ~SpawnPlan() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// Starts the plan under the current account. Returns 0 and sets pid, or returns a Win32 error.
DWORD SpawnDirect(const SpawnPlan& plan, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int k = 0; k < 3; ++k) {
    if (plan.fds[k] >= 0) posix_spawn_file_actions_adddup2(&fa, plan.fds[k], k);
    else posix_spawn_file_actions_addopen(&fa, k, "/dev/null", k == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // File actions run in the order they were added. The close has to follow the dup2 calls, whose
  // sources are numbered 10 or higher and would otherwise be gone already.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!plan.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, plan.cwd.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals survive exec, so both are reset to give the child a default
  // signal state.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (plan.newGroup) {
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    spawnFlags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, spawnFlags);
  std::vector<char*> argv, envp;
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int r = posix_spawn(&pid, plan.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return r == 0 ? 0 : Win32ErrorFromErrno(r);
}

// Switching accounts needs set*id calls between fork and exec; only
// async-signal-safe calls run in the child.
DWORD SpawnAsUser(const SpawnPlan& plan, const SpawnUser& user, pid_t& pid) {
  // The pointer arrays are built before fork because allocating memory is not async-signal-safe:
  // another thread might hold the allocator's lock at the moment of the fork.
  std::vector<char*> argv, envp;
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int errPipe[2];
  // Close-on-exec turns this pipe into the success signal. A successful execve closes the write
  // end and the parent reads end of file, while a failed step sends its errno through it.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Win32ErrorFromErrno(errno);
  pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return Win32ErrorFromErrno(e);
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP are skipped because their handling cannot be changed.
    for (int s = 1; s < NSIG; ++s)
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    // The first failure is kept here, and the `!err` tests skip the steps after it, so the parent
    // gets the errno of the step that failed.
    int err = 0;
    if (plan.newGroup && ::setpgid(0, 0) != 0) err = errno;
    for (int k = 0; k < 3 && !err; ++k) {
      int src = plan.fds[k] >= 0 ? plan.fds[k] : ::open("/dev/null", k == 0 ? O_RDONLY : O_WRONLY);
      if (src < 0 || ::dup2(src, k) < 0) err = errno;
    }
    if (!err) {
      // Two ranges close everything from 3 upwards except the error pipe. With errPipe[1] at 12
      // they are 3 to 11 and 13 to the top; with it at 3 the first range would be empty and is
      // left out.
      if (errPipe[1] > 3) ::syscall(SYS_close_range, 3, errPipe[1] - 1, 0);
      ::syscall(SYS_close_range, errPipe[1] + 1, ~0u, 0);
    }
    if (!err && !plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) err = errno;
    // Groups and gid come before the uid, because after setuid to an ordinary account the process
    // may no longer change them. The chdir above still runs with the starting account's rights.
    if (!err && ::setgroups(user.groups.size(), user.groups.data()) != 0) err = errno;
    if (!err && ::setgid(user.gid) != 0) err = errno;
    if (!err && ::setuid(user.uid) != 0) err = errno;
    if (!err) {
      ::execve(plan.path.c_str(), argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = ::write(errPipe[1], &err, sizeof(err));
    (void)ignored;
    ::_exit(127);
  }
  ::close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  // The parent has closed its own write end by now; otherwise this read would not end after a
  // successful exec.
  do {
    n = ::read(errPipe[0], &childErr, sizeof(childErr));
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  // A full errno means the program never started, so the child is reaped here; it was not handed
  // to the watcher.
  if (n == static_cast<ssize_t>(sizeof(childErr))) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Win32ErrorFromErrno(childErr);
  }
  return 0;
}

}  // namespace

// Reports invalid UTF-16 through `ok` but still returns a text, converted a second time without
// the strict flag. Callers that pass no `ok`, as for the argument list, accept that lossy form.
std::string WideToUtf8(const char16_t* s, size_t n, bool* ok) {
  if (ok) *ok = true;
  if (!s || n == 0) return {};
  int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) {
    if (ok) *ok = false;
    bytes = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
  }
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), out.data(), bytes, nullptr, nullptr);
  return out;
}

// Shared by CreateProcessW, which passes no user, and by callers that start a child under another
// account. On success the caller owns the two handles in `info`; on failure the last error is set
// and `info` is not written.
BOOL CreateProcessImpl(LPCWSTR applicationName, LPWSTR commandLine, BOOL inheritHandles, DWORD creationFlags,
                       LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                       LPPROCESS_INFORMATION info, const SpawnUser* user) {
  // A suspended start is refused rather than ignored, since the child would otherwise run before
  // the caller expects it to.
  if (!info || !startupInfo || (!applicationName && !commandLine) || (creationFlags & CREATE_SUSPENDED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SpawnPlan plan;
  // The command line supplies argv even when applicationName chooses the file, so argv[0] may
  // differ from the program that runs. Without a command line, the application name is split in
  // its place.
  std::vector<std::u16string> args = SplitCommandLine(commandLine ? commandLine : applicationName);
  for (const auto& a : args) plan.argv.push_back(WideToUtf8(a.data(), a.size()));
  std::string exeName;
  if (applicationName) exeName = ToNativePath(applicationName);
  else exeName = args.empty() ? std::string() : ToNativePath(args[0].c_str());
  DWORD error = 0;
  // Only a name taken from the command line is searched for; an explicit applicationName has to be
  // a usable path.
  if (!ResolveExecutable(exeName, applicationName == nullptr, plan.path, error)) {
    SetLastError(error);
    return FALSE;
  }
  if (environment) {
    plan.env = ParseEnvironment(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
  } else {
    for (char** e = environ; e && *e; ++e) plan.env.emplace_back(*e);
  }
  if (currentDirectory) plan.cwd = ToNativePath(currentDirectory);
  plan.newGroup = (creationFlags & CREATE_NEW_PROCESS_GROUP) != 0;

  // Three cases: handles given by the caller, the parent's own descriptors for a console child,
  // or, when a flag detaches the child from the console, none. In the last case the slots keep -1
  // and the child gets /dev/null.
  if (startupInfo->dwFlags & STARTF_USESTDHANDLES) {
    HANDLE given[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
    for (int k = 0; k < 3; ++k) {
      int fd = ChildFd(given[k], inheritHandles != FALSE);
      plan.fds[k] = fd >= 0 ? DupHigh(fd) : -1;
    }
  } else if (!(creationFlags & (CREATE_NO_WINDOW | CREATE_NEW_CONSOLE | DETACHED_PROCESS))) {
    // A console child of a console parent shares its standard handles.
    for (int k = 0; k < 3; ++k) plan.fds[k] = DupHigh(k);
  }

  pid_t pid = 0;
  error = user ? SpawnAsUser(plan, *user, pid) : SpawnDirect(plan, pid);
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  // The pid cannot have been reused yet: an ended child keeps it until it is reaped, and the
  // watcher does that only after TrackProcess.
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    // Cannot happen for a child that nobody else collects; do not leave it.
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  auto st = TrackProcess(pid, pidfd, true);
  // Both handles share one state, so both become signaled at the process's end. The thread handle
  // lacks PROCESS_TERMINATE, and TerminateProcess refuses it.
  info->hProcess = InsertHandle(std::make_shared<ProcessObject>(st, PROCESS_ALL_ACCESS));
  info->hThread = InsertHandle(std::make_shared<ProcessObject>(st, SYNCHRONIZE | PROCESS_QUERY_INFORMATION));
  // The process id doubles as the thread id, as Linux gives a process's main thread the same
  // number.
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace qel_platform

using namespace qel_platform;

// Without a path it searches like CreateProcessW does, otherwise through the ';'-separated
// folders. Success returns the length without the terminator.
DWORD SearchPathW(LPCWSTR path, LPCWSTR fileName, LPCWSTR extension, DWORD bufferLength, LPWSTR buffer,
                  LPWSTR* filePart) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name = ToNativePath(fileName);
  if (extension && *extension) {
    auto slash = name.rfind('/');
    auto dot = name.rfind('.');
    // The extension is added only if the last path component has no dot: "v1.2/tool" gets it
    // because its dot lies before the slash, "tool.sh" does not.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) name += ToNativePath(extension);
  }
  std::string found;
  DWORD error = ERROR_FILE_NOT_FOUND;
  bool ok = false;
  if (!path) {
    ok = ResolveExecutable(name, true, found, error);
  } else {
    std::stringstream ss(ToNativePath(path));
    std::string dir;
    while (!ok && std::getline(ss, dir, ';')) {
      if (dir.empty()) continue;
      std::string candidate = dir + "/" + name;
      if (IsRegularFile(candidate)) {
        found = candidate;
        ok = true;
      }
    }
  }
  // A relative hit is made absolute against the current folder; if that cannot be read, it is
  // returned as found.
  if (ok && !found.empty() && found[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd))) found = std::string(cwd) + "/" + found;
  }
  if (!ok) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::u16string wide = FromNativePath(found);
  // The needed size includes the terminator: a path of 10 characters needs a buffer of 11, and a
  // buffer of 10 returns 11. Buffer and filePart are left untouched then.
  if (!buffer || bufferLength <= wide.size()) return static_cast<DWORD>(wide.size() + 1);
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = 0;
  if (filePart) {
    auto slash = wide.rfind(u'/');
    *filePart = buffer + (slash == std::u16string::npos ? 0 : slash + 1);
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation) {
  return CreateProcessImpl(applicationName, commandLine, inheritHandles, creationFlags, environment, currentDirectory,
                           startupInfo, processInformation, nullptr);
}

namespace {

// `needed` is a set of alternatives: one matching right is enough. Zero skips the check, as
// GetProcessId does. The last error is set when null is returned.
std::shared_ptr<ProcessObject> LookupProcess(HANDLE h, DWORD needed) {
  auto p = LookupHandleAs<ProcessObject>(h);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (needed && !(p->access & needed)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return p;
}

// The owner of the /proc folder stands for the process's account. When `known` is false the result
// is 0, which is also root's id, so callers must test `known` first.
uid_t ProcessOwner(pid_t pid, bool& known) {
  struct stat st {};
  known = ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
  return st.st_uid;
}

}  // namespace

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  auto p = LookupProcess(process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!p) return FALSE;
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The watcher writes the flag and the code under this mutex, so a reader cannot see one without
  // the other.
  std::lock_guard<std::mutex> lock(KernelMutex());
  *exitCode = p->state->exited ? p->state->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  auto p = LookupProcess(process, PROCESS_TERMINATE);
  if (!p) return FALSE;
  {
    std::lock_guard<std::mutex> lock(KernelMutex());
    if (p->state->exited) {
      SetLastError(ERROR_ACCESS_DENIED);  // what Windows answers for an ended process
      return FALSE;
    }
    // The first request's code wins; later calls made before the process ends do not replace it.
    // It is stored before the signal is sent, because the watcher may read it right afterwards.
    if (!p->state->terminateRequested) {
      p->state->terminateRequested = true;
      p->state->terminateCode = exitCode;
    }
  }
  // The signal goes through the pidfd, so it cannot hit another process that has taken over the
  // pid. ESRCH means the end came before the watcher marked it, and it gets the same answer as
  // above.
  if (PidfdSendSignal(p->state->pidfd, SIGKILL) != 0) {
    SetLastError(errno == ESRCH ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
  if (processId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // One denied bit among the requested rights is enough to refuse the whole request.
  if (DeniedProcessRights(processId) & access) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const pid_t pid = static_cast<pid_t>(processId);
  // Another account's process grants only waiting and limited queries to a
  // process that is not root, as Windows does for a standard user.
  if (::geteuid() != 0 && static_cast<pid_t>(processId) != ::getpid()) {
    bool known = false;
    uid_t owner = ProcessOwner(pid, known);
    // Masking out the two permitted rights leaves the others: SYNCHRONIZE alone passes, while
    // SYNCHRONIZE with PROCESS_TERMINATE is refused.
    if (known && owner != ::geteuid() && (access & ~(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  std::shared_ptr<ProcessState> st;
  {
    // Reusing a tracked state matters for children: a fresh view would be marked as not a child,
    // and its exit code would end up as 0.
    std::lock_guard<std::mutex> lock(Processes().mutex);
    auto it = Processes().byPid.find(pid);
    if (it != Processes().byPid.end()) st = it->second.lock();
  }
  if (!st) {
    int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
      SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    st = TrackProcess(pid, pidfd, false);
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<ProcessObject>(st, access), inherit != FALSE);
}

DWORD GetProcessId(HANDLE process) {
  auto p = LookupProcess(process, 0);
  return p ? static_cast<DWORD>(p->state->pid) : 0;
}

BOOL CreatePipe(HANDLE* readPipe, HANDLE* writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size) {
  if (!readPipe || !writePipe) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  // A size of 0 keeps the system's default capacity, and a refused size is ignored.
  if (size > 0) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));  // a hint, as on Windows
  // The descriptors themselves are close-on-exec; inheritance is a mark on the handle, which
  // ChildFd checks when a process is started.
  bool inherit = attributes && attributes->bInheritHandle;
  *readPipe = InsertHandle(std::make_shared<FdObject>(fds[0], true), inherit);
  *writePipe = InsertHandle(std::make_shared<FdObject>(fds[1], true), inherit);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Reports what can be read without consuming it. The outputs are zeroed first, so they hold 0 on
// failure too, and bytesLeftThisMessage stays 0 because the pipe is a plain byte stream.
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                   LPDWORD bytesLeftThisMessage) {
  if (bytesRead) *bytesRead = 0;
  if (totalBytesAvail) *totalBytesAvail = 0;
  if (bytesLeftThisMessage) *bytesLeftThisMessage = 0;
  auto obj = LookupHandle(pipe);
  if (!obj || obj->Fd() < 0 || !obj->IsPipe()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int avail = 0;
  if (::ioctl(obj->Fd(), FIONREAD, &avail) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The hang-up test runs only on an empty pipe, so data left behind by a writer that has closed
  // is still reported before ERROR_BROKEN_PIPE. The zero timeout keeps the call from blocking.
  if (avail == 0) {
    pollfd p{obj->Fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
  }
  if (totalBytesAvail) *totalBytesAvail = static_cast<DWORD>(avail);
  if (buffer && bufferSize > 0 && avail > 0) {
    // Copy without consuming: tee into a scratch pipe and read that.
    int scratch[2];
    if (::pipe2(scratch, O_CLOEXEC | O_NONBLOCK) == 0) {
      // tee duplicates the bytes into the scratch pipe and leaves the original unread. It copies
      // at most bufferSize bytes, so the read below cannot overrun the buffer.
      ssize_t n = ::tee(obj->Fd(), scratch[1], bufferSize, SPLICE_F_NONBLOCK);
      if (n > 0) {
        ssize_t got = ::read(scratch[0], buffer, static_cast<size_t>(n));
        if (bytesRead && got > 0) *bytesRead = static_cast<DWORD>(got);
      }
      ::close(scratch[0]);
      ::close(scratch[1]);
    }
  }
  return TRUE;
}

// The handle is created on first use around a high copy of descriptor k, and later calls return
// the same one.
HANDLE GetStdHandle(DWORD which) {
  int k = StdIndex(which);
  if (k < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  StdHandles& s = Std();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.made[k]) {
    // Marked before the copy is tried: if descriptor k is closed, the slot stays null and is not
    // tried again.
    s.made[k] = true;
    int fd = DupHigh(k);
    if (fd >= 0) {
      struct stat st {};
      bool pipe = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
      s.h[k] = InsertHandle(std::make_shared<FdObject>(fd, pipe), true);
    }
  }
  return s.h[k];
}

// Changes only the table; descriptors 0 to 2 stay as they are.
BOOL SetStdHandle(DWORD which, HANDLE h) {
  int k = StdIndex(which);
  if (k < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  StdHandles& s = Std();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Marks the slot as decided, so GetStdHandle returns h, even a null one, instead of creating its
  // own handle.
  s.made[k] = true;
  s.h[k] = h;
  return TRUE;
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argc) {
  if (!argc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  if (commandLine && *commandLine) {
    args = SplitCommandLine(commandLine);
  } else {
    args.push_back(FromNativePath(HostExecutable()));  // the program's own path, as Windows gives
  }
  // One block holds the pointer array with its closing null and then the texts, so the caller
  // frees it in one go. For "a bc" that is 3 pointers plus (2 + 3) characters. LPTR zeroes the
  // memory, which supplies the null pointer and the terminators that the loop does not write.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
  auto** block = static_cast<LPWSTR*>(LocalAlloc(LPTR, bytes));
  if (!block) return nullptr;
  auto* text = reinterpret_cast<WCHAR*>(block + args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) {
    block[i] = text;
    std::memcpy(text, args[i].data(), args[i].size() * sizeof(WCHAR));
    text += args[i].size() + 1;
  }
  *argc = static_cast<int>(args.size());
  return block;
}

// ---- process snapshots ----------------------------------------------------

namespace {

// The list is filled once when the snapshot is taken. The read position `next` belongs to the
// object, so everyone using the same snapshot shares it.
class SnapshotObject : public KernelObject {
 public:
  std::vector<PROCESSENTRY32W> entries;
  size_t next = 0;
};

// Reads until end of file instead of asking for a size, since /proc files report a size of 0. A
// file that cannot be opened gives an empty string.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns false when the process vanished between the folder listing and this read, because its
// stat text is then empty.
bool FillEntry(pid_t pid, PROCESSENTRY32W& e) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string stat = ReadSmallFile(base + "/stat");
  auto open = stat.find('(');
  // The name in parentheses may itself contain parentheses, so the last one ends it: in "7 (a) b)
  // S 1" the name is "a) b", and state and parent id follow two characters after it.
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::string name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  long ppid = 0;
  rest >> state >> ppid;
  // The executable's file name: the link when readable, else argv[0].
  char buf[4096];
  ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof(buf) - 1);
  std::string full;
  if (n > 0) {
    full.assign(buf, static_cast<size_t>(n));
    // Linux adds this suffix to the link when the executable was removed or replaced while
    // running.
    const std::string deleted = " (deleted)";
    if (full.size() > deleted.size() && full.compare(full.size() - deleted.size(), deleted.size(), deleted) == 0)
      full.resize(full.size() - deleted.size());
  } else {
    std::string cmd = ReadSmallFile(base + "/cmdline");
    // The arguments are separated by zero bytes, so the C string stops after argv[0]. Kernel
    // threads have neither link nor arguments and keep the name from stat.
    full = cmd.c_str();
  }
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
  if (!full.empty()) name = full.substr(full.rfind('/') + 1);
  DWORD threads = 1;
  std::istringstream status(ReadSmallFile(base + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) threads = static_cast<DWORD>(std::strtoul(line.c_str() + 8, nullptr, 10));
  std::memset(&e, 0, sizeof(e));
  e.dwSize = sizeof(e);
  e.th32ProcessID = static_cast<DWORD>(pid);
  e.th32ParentProcessID = static_cast<DWORD>(ppid);
  e.cntThreads = threads;
  e.pcPriClassBase = 8;
  std::u16string wide = FromNativePath(name);
  // Leaves room for the terminator, which the memset above has already written.
  size_t len = std::min(wide.size(), static_cast<size_t>(MAX_PATH - 1));
  std::memcpy(e.szExeFile, wide.data(), len * sizeof(WCHAR));
  return true;
}

// Serves both the first and the next call; `first` rewinds the shared position. An exhausted or
// empty snapshot gives ERROR_NO_MORE_FILES, the normal end of a caller's loop.
BOOL CopyEntry(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first) {
  auto s = LookupHandleAs<SnapshotObject>(snapshot);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The caller must set dwSize before the call; a smaller structure would be overrun by the copy.
  if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(kErrorBadLength);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(KernelMutex());
  if (first) s->next = 0;
  if (s->next >= s->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *entry = s->entries[s->next++];
  return TRUE;
}

}  // namespace

// Only process snapshots are supported: other flags are ignored if the process flag is present,
// and so is the process id. Failure returns INVALID_HANDLE_VALUE, not null.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (!(flags & TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto snap = std::make_shared<SnapshotObject>();
  DIR* d = ::opendir("/proc");
  if (!d) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  while (dirent* de = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(de->d_name, &end, 10);
    // Only purely numeric names are processes: "self" parses to 0, and a name such as "12x" stops
    // before its end.
    if (pid <= 0 || !end || *end) continue;
    PROCESSENTRY32W e;
    if (FillEntry(static_cast<pid_t>(pid), e)) snap->entries.push_back(e);
  }
  ::closedir(d);
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(snap);
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return CopyEntry(snapshot, entry, true); }
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) { return CopyEntry(snapshot, entry, false); }
