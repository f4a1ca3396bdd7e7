#pragma once

// One headless browser process driven over its DevTools pipe (fd 3 in,
// fd 4 out, NUL-delimited JSON). A reader thread parses every message and
// hands it on: answers to the callback given with the command, events to
// the listener of their session (or the browser listener). Callbacks and
// listeners run on the reader thread and must only post work elsewhere.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace qel_wv2 {

using Json = nlohmann::json;
// An answer: the whole message ({"id", "result"} or {"id", "error"}); a
// browser that ended answers {"error": {"message": "browser closed"}}.
using AnswerFn = std::function<void(const Json& answer)>;
using EventFn = std::function<void(const std::string& method, const Json& params)>;

class DevToolsBrowser {
 public:
  // The executable that would be launched ("" when none is found).
  static std::string FindExecutable();
  // Starts a browser for the folder; null when it cannot start.
  static std::shared_ptr<DevToolsBrowser> Launch(const std::string& executable, const std::string& userDataFolder);
  // The running browser for a folder, or a new one (registered by folder).
  static std::shared_ptr<DevToolsBrowser> ForFolder(const std::string& executable, const std::string& folder);
  static int LiveCount();

  ~DevToolsBrowser();

  // Sends a command; false when the browser has ended (the callback is then
  // never called). Any thread.
  bool Send(const std::string& method, const Json& params, const std::string& sessionId, AnswerFn onAnswer);
  // Sends and waits (without running anything else): the answer, or
  // nullopt on a time-out or an ended browser.
  std::optional<Json> Call(const std::string& method, const Json& params, const std::string& sessionId,
                           uint32_t timeoutMs);

  void SetSessionListener(const std::string& sessionId, EventFn fn);  // empty fn removes
  // Events without a session (Target.*).
  void AddBrowserListener(void* owner, EventFn fn);
  void RemoveBrowserListener(void* owner);
  // Called once from the reader thread when the browser ends.
  void AddDeathListener(void* owner, std::function<void()> fn);
  void RemoveDeathListener(void* owner);

  bool alive() const { return alive_.load(); }
  pid_t pid() const { return proc_ ? proc_->pid : -1; }
  std::string version() const { return version_; }
  void Kill();

 private:
  // The process and the read end, shared by the browser and its reader
  // thread (which may outlive the browser object by a little).
  struct Process {
    pid_t pid = -1;
    int pidfd = -1;
    int readFd = -1;
    std::atomic<bool> reaped{false};
    ~Process();
  };

  DevToolsBrowser() = default;
  static void ReadLoop(std::weak_ptr<DevToolsBrowser> weak, std::shared_ptr<Process> proc);
  void Dispatch(const std::string& text);
  void Ended();
  void FailPending();

  std::shared_ptr<Process> proc_;
  int writeFd_ = -1;  // guarded by writeMutex_
  std::string version_;
  std::string folder_;
  std::thread reader_;
  std::atomic<bool> alive_{true};

  std::mutex writeMutex_;  // serialises writes to the pipe; taken before mutex_ is never needed
  std::mutex mutex_;       // guards the members below
  long long nextId_ = 1;                                 // guarded by mutex_
  std::map<long long, AnswerFn> pending_;                // guarded by mutex_
  std::map<std::string, EventFn> sessions_;              // guarded by mutex_
  std::map<void*, EventFn> browserListeners_;            // guarded by mutex_
  std::map<void*, std::function<void()>> deathListeners_;  // guarded by mutex_
  bool ended_ = false;                                   // guarded by mutex_
};

}  // namespace qel_wv2
