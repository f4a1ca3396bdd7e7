#include "core/runtime/Logger.h"

#include <cstdio>
#include <vector>

namespace Tessaron::QELDesktopSDK {

Logger* Logger::GetInstance(int mode) { return GetSingleton<Logger>(mode, "Logger", 1); }

Logger::Logger() { level_ = ResolveLevel(-1); }
Logger::~Logger() = default;

int Logger::ResolveLevel(int requested) { return requested < 0 ? kLogInfo : requested; }

int Logger::SetLevel(int requested) { return level_.exchange(ResolveLevel(requested)); }

const char* Logger::GetLevelName(int level) {
  switch (level) {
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
    default:
      return "DEV";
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
  std::string line = std::string(GetLevelName(level)) + " | " + text + "\r\n";
  StdMutexLock lock(&lock_);
  for (auto& [name, target] : targets_) target->Write(line);
}

void Logger::WriteLineStatic(const std::string& text, int level) {
  if (Logger* l = GetInstance(kGetOnly)) l->WriteLine(text, level);
}

LogTarget* Logger::AddTarget(const std::string& name, LogTarget* target, bool keepIfRegistered) {
  StdMutexLock lock(&lock_);
  LogTarget* previous = nullptr;
  auto it = targets_.find(name);
  if (it != targets_.end()) previous = it->second;
  if (!target) {
    targets_.erase(name);
    return previous;
  }
  for (auto& [n, t] : targets_)
    if (t == target && keepIfRegistered) return previous;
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

void Logger::WriteSummary() {}

bool Logger::IsConsoleEcho() const { return consoleEcho_ && GetLevel() == kLogDev; }

}  // namespace Tessaron::QELDesktopSDK
