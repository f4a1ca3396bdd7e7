/*
 * Starts a child process with three pipes and exchanges lines of text with it. Start makes the
 * pipes, launches the child directly or in the active user's session, and starts a thread that
 * moves standard error into stderrBuffer under stderrLock. Standard output is read only inside
 * ReadLine, which gathers it in stdoutBuffer until a line is complete. Stop closes the child's
 * input, waits, terminates it if needed, joins the thread and only then closes the other handles,
 * after which Start may be called again.
 */
#include "core/runtime/PipedProcess.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/runtime/ProcessLauncher.h"
#include "core/runtime/ProcessManager.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

// A pid above 0 marks a started child and stays set after the child has ended, until Stop resets
// it, so Start refuses to run again before then.
struct PipedProcess::Record {
  std::int64_t pid = 0;
  std::string stdoutBuffer;
  std::string stderrBuffer;  // guarded by stderrLock while the drainer runs
  HANDLE stdinHandle = nullptr;
  HANDLE stdoutHandle = nullptr;
  HANDLE stderrHandle = nullptr;
  HANDLE processHandle = nullptr;

  std::mutex stderrLock;
  HANDLE stopDrain = nullptr;  // manual-reset event
  std::thread drainer;
  std::uint32_t stopWaitMs = 2000;
};

namespace {

void CloseAndReset(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

// Appends up to 4096 available bytes of `pipe` to `out`; false at end of data.
bool ReadAvailable(HANDLE pipe, std::string& out, bool& gotAny) {
  gotAny = false;
  DWORD avail = 0;
  // Peeking first keeps the call from blocking, since ReadFile on an empty pipe waits for data. A
  // failed peek counts as the end of the stream.
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
  if (avail == 0) return true;
  char buf[4096];
  DWORD n = 0;
  if (!ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof(buf)), &n, nullptr)) return false;
  out.append(buf, n);
  gotAny = n > 0;
  return true;
}

// Moves what standard error holds now into the record's buffer. The lock
// keeps the drainer and a reader from splitting the stream between them.
// False once the pipe has ended.
bool DrainStderr(PipedProcess::Record* r, size_t cap, bool& gotAny) {
  std::lock_guard<std::mutex> lock(r->stderrLock);
  gotAny = false;
  if (!r->stderrHandle) return false;
  for (;;) {
    bool got = false;
    bool open = ReadAvailable(r->stderrHandle, r->stderrBuffer, got);
    // Keeps the newest bytes: with a cap of 1048576 and 1050000 bytes held, the oldest 1424 go.
    if (r->stderrBuffer.size() > cap) r->stderrBuffer.erase(0, r->stderrBuffer.size() - cap);
    gotAny = gotAny || got;
    if (!open) return false;
    if (!got) return true;
  }
}

}  // namespace

PipedProcess::PipedProcess() : d_(std::make_unique<Record>()) {}

PipedProcess::~PipedProcess() { Stop(); }

void PipedProcess::SetStopWaitMs(std::uint32_t ms) { d_->stopWaitMs = ms; }

bool PipedProcess::Start(const std::string& exe, const std::vector<std::string>& args) {
  return Start(exe, args, StartOptions{});
}

// A child started in the active user's session: its process handle is the
// one the launcher kept, taken over from the process manager.
static bool StartAsActiveUser(const std::vector<std::u16string>& all, bool newGroup, HANDLE in, HANDLE out,
                              HANDLE err, std::int64_t& pid, HANDLE& process) {
  const LaunchStdHandles std{in, out, err};
  const std::vector<std::u16string> args(all.begin() + 1, all.end());
  const std::int64_t id =
      RunAsActiveUser(all[0], args, kLaunchInheritHandles | (newGroup ? kLaunchNewProcessGroup : 0), &std);
  if (id <= 0) return false;
  ProcessManager* manager = ProcessManager::GetInstance();
  HANDLE kept = nullptr;
  // kLaunchInheritHandles made the launcher hand the process handle to the manager, so it is
  // duplicated here before the manager is told to forget it.
  process = manager->DuplicateProcessHandle(id, &kept);
  manager->ForgetProcessHandle(id, kept);
  if (!process) {
    TerminateProcessById(id, 0);
    return false;
  }
  pid = id;
  return true;
}

bool PipedProcess::Start(const std::string& exe, const std::vector<std::string>& args, const StartOptions& options) {
  if (d_->pid > 0) return false;
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
  auto closeAll = [&] {
    CloseAndReset(childIn);
    CloseAndReset(childOut);
    CloseAndReset(childErr);
    CloseAndReset(d_->stdinHandle);
    CloseAndReset(d_->stdoutHandle);
    CloseAndReset(d_->stderrHandle);
  };
  if (!CreatePipe(&childIn, &d_->stdinHandle, &sa, 0) || !CreatePipe(&d_->stdoutHandle, &childOut, &sa, 0) ||
      !CreatePipe(&d_->stderrHandle, &childErr, &sa, 0)) {
    closeAll();
    return false;
  }
  // The parent's ends must not pass to the child: if it held a copy of the writing end of its own
  // input, closing ours would not give it an end of input.
  SetHandleInformation(d_->stdinHandle, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(d_->stdoutHandle, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(d_->stderrHandle, HANDLE_FLAG_INHERIT, 0);

  std::vector<std::u16string> all;
  all.push_back(Utf8ToWideString(exe));
  for (const auto& a : args) all.push_back(Utf8ToWideString(a));
  std::u16string line;
  JoinCommandLine(line, all, u" ", u"\"");

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn;
  si.hStdOutput = childOut;
  si.hStdError = childErr;
  PROCESS_INFORMATION pi{};
  const DWORD creation = CREATE_NO_WINDOW | (options.newProcessGroup ? CREATE_NEW_PROCESS_GROUP : 0);
  if (options.asActiveUser && IsLocalSystemOrService() &&
      StartAsActiveUser(all, options.newProcessGroup, childIn, childOut, childErr, d_->pid, d_->processHandle)) {
    // started in the user's session
  } else if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, creation, nullptr, nullptr, &si, &pi)) {
    d_->pid = pi.dwProcessId;
    d_->processHandle = pi.hProcess;
    CloseHandle(pi.hThread);
  } else {
    closeAll();
    return false;
  }
  // While this process keeps a writing end open, the output pipes cannot report their end after
  // the child has gone.
  CloseAndReset(childIn);
  CloseAndReset(childOut);
  CloseAndReset(childErr);

  d_->stopDrain = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Record* r = d_.get();
  d_->drainer = std::thread([r] {
    for (;;) {
      bool got = false;
      if (!DrainStderr(r, kMaxStderrBytes, got)) return;
      // The wait is both the 5 ms pause between polls and the stop signal, so the thread can end
      // even if another process still holds the pipe open.
      if (WaitForSingleObject(r->stopDrain, 5) == WAIT_OBJECT_0) return;
    }
  });
  return true;
}

bool PipedProcess::IsRunning() const {
  // By the handle of this child, never by an id that may have been reused.
  return d_->pid > 0 && d_->processHandle &&
         WaitForSingleObject(d_->processHandle, 0) == static_cast<DWORD>(WAIT_TIMEOUT);
}

std::int64_t PipedProcess::GetPid() const { return d_->pid; }

// Fails before Start and after CloseStdin. The write is synchronous, so it can block while the
// pipe is full and the child does not read.
bool PipedProcess::WriteLine(const std::string& text) {
  if (d_->pid <= 0 || !d_->stdinHandle) return false;
  std::string data = text + "\n";
  DWORD written = 0;
  return WriteFile(d_->stdinHandle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
         written == data.size();
}

bool PipedProcess::ReadLine(std::string& line, std::string& stderrText, std::int64_t timeoutMs) {
  if (d_->pid <= 0) return false;
  line.clear();
  stderrText.clear();
  auto takeStderr = [&] {
    bool got = false;
    // Picks up what arrived since the drainer's last poll. DrainStderr takes stderrLock itself, so
    // the lock below must come after this call: the mutex is not recursive.
    DrainStderr(d_.get(), kMaxStderrBytes, got);
    std::lock_guard<std::mutex> lock(d_->stderrLock);
    stderrText.swap(d_->stderrBuffer);
    d_->stderrBuffer.clear();
  };
  Deadline remaining;
  remaining.SetCountdown(std::max<std::int64_t>(0, timeoutMs));
  // Sleep between empty polls: none for a timeout of 0, 1 ms for 5, 10 ms for 100.
  const std::uint32_t pause = timeoutMs == 0 ? 0 : timeoutMs < 10 ? 1 : 10;
  for (bool first = true;; first = false) {
    // Either character ends a line, so "x\r\ny\r\n" splits into x, an empty piece, y and another
    // empty piece; the empty ones are dropped below.
    size_t p = d_->stdoutBuffer.find_first_of("\r\n");
    if (p != std::string::npos) {
      std::string candidate = Trim(std::string_view(d_->stdoutBuffer).substr(0, p));
      d_->stdoutBuffer.erase(0, p + 1);
      if (!candidate.empty()) {
        line = std::move(candidate);
        takeStderr();
        return true;
      }
      continue;
    }
    // With an empty buffer the first pass reads the pipe before the time is checked, so a timeout
    // of 0 can still return a short line already written. An unfinished line stays in stdoutBuffer
    // for the next call.
    if (!first && remaining.ElapsedMs() <= 0) {
      takeStderr();
      return false;
    }
    bool got = false;
    if (d_->stdoutHandle) ReadAvailable(d_->stdoutHandle, d_->stdoutBuffer, got);
    if (!got && pause > 0) SleepMs(pause);
  }
}

void PipedProcess::CloseStdin() { CloseAndReset(d_->stdinHandle); }

size_t PipedProcess::PendingOutputBytes() const { return d_->stdoutBuffer.size(); }

// Works without a started child too, since null handles and a thread that is not joinable are
// skipped. The two waits can add up to about 4000 ms by default, and the destructor waits as long.
void PipedProcess::Stop() {
  CloseStdin();
  if (IsRunning()) {
    if (WaitForSingleObject(d_->processHandle, d_->stopWaitMs) == static_cast<DWORD>(WAIT_TIMEOUT)) {
      TerminateProcess(d_->processHandle, 1);
      WaitForSingleObject(d_->processHandle, d_->stopWaitMs);
    }
  }
  if (d_->drainer.joinable()) {
    SetEvent(d_->stopDrain);
    d_->drainer.join();
  }
  CloseAndReset(d_->stopDrain);
  CloseAndReset(d_->stdoutHandle);
  CloseAndReset(d_->stderrHandle);
  CloseAndReset(d_->processHandle);
  d_->pid = 0;
  d_->stdoutBuffer.clear();
  std::lock_guard<std::mutex> lock(d_->stderrLock);
  d_->stderrBuffer.clear();
}

}  // namespace Tessaron::QELDesktopSDK
