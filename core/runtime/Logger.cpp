/*
 * Formats log lines and hands them to the registered targets, while keeping counters and a short
 * text of recent errors and warnings. A message passes from Log through LogV to WriteLine, which
 * adds level, time, host, process and thread before it calls the targets under lock_. WriteSummary
 * sends the kept text down the same path and then clears it. The level is held twice: in the
 * instance, and in a static copy that call sites can read without an instance.
 */
#include "core/runtime/Logger.h"

#include <cstdio>

#include "core/runtime/FileUtils.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

std::atomic<int> Logger::s_level{-1};

namespace {

// Passing 8192 bytes drops the oldest 4096, so 8200 becomes 4104. The cut goes by bytes and may
// leave a partial first line.
constexpr size_t kSummaryLimit = 8192;
constexpr size_t kSummaryDrop = 4096;

bool TempMarkerExists(const char16_t* name) {
  std::u16string temp, path;
  if (!GetTempFolder(temp)) return false;
  PathAppend(temp, path, name);
  return FileExists(path);
}

std::string HostName() {
  std::u16string exe, stem;
  if (!GetKnownFolder(kFolderHostExePath, exe, false)) return std::string();
  GetFileNameWithoutExtension(exe, stem);
  return WideToUtf8String(stem);
}

}  // namespace

LogTarget::LogTarget(bool registerNow) {
  if (registerNow) Register();
}

LogTarget::~LogTarget() { Unregister(); }

void LogTarget::Register() {
  if (Logger* l = Logger::GetInstance(kGetOrCreate)) l->AddTarget("QELSDKUI", this, false);
}

// Asks for an existing logger only, so a target destroyed late does not bring a new one to life.
void LogTarget::Unregister() {
  if (Logger* l = Logger::GetInstance(kGetOnly)) l->RemoveTarget(this);
}

Logger* Logger::GetInstance(int mode) { return GetSingleton<Logger>(mode, "Logger", 1); }

Logger::Logger() {
  level_ = ResolveLevel(-1);
  consoleEcho_ = TempMarkerExists(u"qelverbose");
  hostName_ = HostName();
  s_level.store(level_.load());
}

// Back to -1, which sends QEL_LOG down the path that creates a logger and makes QEL_LOG_IF_EXISTS
// do nothing.
Logger::~Logger() { s_level.store(-1); }

// The debugger and the marker files outrank the request: with "qeldev" present, SetLevel(1) still
// gives 6. A negative request means INFO, and a large one is passed on without a limit.
int Logger::ResolveLevel(int requested) {
  if (IsDebuggerAttached()) return kLogDev;
  if (TempMarkerExists(u"qeldev")) return kLogDev;
  if (TempMarkerExists(u"qeldebug")) return kLogDebug;
  if (requested < 0) return kLogInfo;
  return requested;
}

int Logger::SetLevel(int requested) {
  int now = ResolveLevel(requested);
  int previous = level_.exchange(now);
  s_level.store(now);
  return previous;
}

const char* Logger::GetLevelName(int level) {
  switch (level) {
    case kLogOff:
      return "";
    case kLogFatal:
      return "FATAL";
    case kLogError:
      return "ERROR";
    case kLogWarn:
      return "WARN";
    case kLogInfo:
      return "INFO";
    case kLogDebug:
      return "DEBUG";
    case kLogDev:
      return "DEV";
    default:
      return "UNKNOWN";
  }
}

void Logger::Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(level, format, args);
  va_end(args);
}

void Logger::LogV(int level, const char* format, va_list args) {
  if (!IsLevelEnabled(level) || format == nullptr || *format == 0) return;
  // The first vsnprintf only measures, and a va_list cannot be read twice, hence the copy. For
  // "%d" with 42, n is 2 and the second call gets size 3, its terminator landing on the string's
  // own.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return;
  std::string text(static_cast<size_t>(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  WriteLine(text, level);
}

void Logger::WriteLine(const std::string& text, int level) {
  if (!IsLevelEnabled(level) || text.empty()) return;
  std::string line = GetLevelName(level);
  line += " | ";
  std::string stamp;
  FormatTimestamp(stamp, TimeUnit::Microseconds, 0);
  line += stamp;
  line += " | exe: ";
  line += hostName_;
  line += " | pid:";
  line += std::to_string(GetCurrentProcessId());
  line += " | tid:";
  line += std::to_string(GetCurrentThreadId());
  line += " | ";
  line += text;
  line += "\r\n";
  {
    StdMutexLock lock(&lock_);
    // Levels 1 to 3 are counted and kept. INFO stays out, which lets WriteSummary log at that
    // level without feeding its own text back in.
    if (level >= kLogFatal && level < kLogInfo) {
      if (!summary_.empty()) summary_ += "\r\n";
      summary_ += GetLevelName(level);
      summary_ += ": ";
      summary_ += text;
      if (summary_.size() > kSummaryLimit) summary_.erase(0, kSummaryDrop);
      (level == kLogFatal ? fatal_ : level == kLogError ? error_ : warn_) += 1;
    }
    // Holding lock_ here means another thread's RemoveTarget waits for a running Write, so the
    // target can be destroyed once removal returns.
    for (auto& entry : targets_) entry.second->Write(line);
  }
  if (IsConsoleEcho()) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
}

void Logger::WriteLineStatic(const std::string& text, int level) {
  // Covers both no logger (-1) and logging turned off (0).
  if (CachedLevel() <= 0) return;
  if (Logger* l = GetInstance(kGetOnly)) l->WriteLine(text, level);
}

// Returns the target that held this name before, or null. A null target frees the name.
LogTarget* Logger::AddTarget(const std::string& name, LogTarget* target, bool keepIfRegistered) {
  StdMutexLock lock(&lock_);
  LogTarget* previous = nullptr;
  auto it = targets_.find(name);
  if (it != targets_.end()) previous = it->second;
  if (!target) {
    targets_.erase(name);
    return previous;
  }
  // A target found under any name stays there, and the requested name is left as it was.
  if (keepIfRegistered)
    for (auto& entry : targets_)
      if (entry.second == target) return previous;
  // Leaves a target with one name at most, so it gets a line once. RemoveTarget locks again, so
  // StdMutex must allow the same thread in twice.
  RemoveTarget(target);
  targets_[name] = target;
  return previous;
}

void Logger::RemoveTarget(LogTarget* target) {
  StdMutexLock lock(&lock_);
  for (auto it = targets_.begin(); it != targets_.end();) {
    if (it->second == target)
      it = targets_.erase(it);
    else
      ++it;
  }
}

void Logger::WriteSummary() {
  std::string kept;
  int fatal, error, warn;
  {
    // Copied and released first, since the lines below go through WriteLine. At a level under INFO
    // they are not written, but the counters are still cleared.
    StdMutexLock lock(&lock_);
    kept = summary_;
    fatal = fatal_;
    error = error_;
    warn = warn_;
  }
  WriteLine("-------------------------------------- Summary --------------------------------------", kLogInfo);
  if (!kept.empty()) WriteLine(kept, kLogInfo);
  char counts[128];
  std::snprintf(counts, sizeof(counts), " - %d fatal error(s), %d error(s), %d warning(s)", fatal, error, warn);
  WriteLine(counts, kLogInfo);
  if (!kept.empty()) WriteLine("Please search the above error/warning string(s) to find when the error occurred.", kLogInfo);
  StdMutexLock lock(&lock_);
  summary_.clear();
  fatal_ = error_ = warn_ = 0;
}

bool Logger::IsConsoleEcho() const { return consoleEcho_ && GetLevel() == kLogDev; }

void Logger::GetCounts(int* fatal, int* error, int* warn) const {
  StdMutexLock lock(&lock_);
  if (fatal) *fatal = fatal_;
  if (error) *error = error_;
  if (warn) *warn = warn_;
}

std::string Logger::GetSummaryText() const {
  StdMutexLock lock(&lock_);
  return summary_;
}

}  // namespace Tessaron::QELDesktopSDK
