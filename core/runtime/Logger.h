#pragma once

#include <atomic>
#include <cstdarg>
#include <map>
#include <string>

#include "core/runtime/Singleton.h"
#include "core/runtime/StdMutex.h"

namespace Tessaron::QELDesktopSDK {

enum LogLevel : int { kLogOff = 0, kLogFatal = 1, kLogError = 2, kLogWarn = 3, kLogInfo = 4, kLogDebug = 5, kLogDev = 6 };

// A sink for finished log lines. Registers itself under "QELSDKUI" when
// constructed with `registerNow` (a derived class that must be complete
// before its first line passes false and calls Register itself).
class LogTarget {
 public:
  explicit LogTarget(bool registerNow = true);
  virtual void Write(const std::string& line) = 0;
  virtual void Close() {}
  virtual ~LogTarget();

 protected:
  void Register();
  void Unregister();
};

// Process-wide logger ("Logger", order 1: destroyed last).
class Logger : public Singleton {
 public:
  static Logger* GetInstance(int mode = kGetOrCreate);

  Logger();
  ~Logger() override;

  static int ResolveLevel(int requested);
  int SetLevel(int requested);
  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool IsLevelEnabled(int level) const {
    int cur = level_.load(std::memory_order_relaxed);
    return cur != 0 && level <= cur;
  }
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogV(int level, const char* format, va_list args);
  void WriteLine(const std::string& text, int level);
  static void WriteLineStatic(const std::string& text, int level);
  static const char* GetLevelName(int level);
  LogTarget* AddTarget(const std::string& name, LogTarget* target, bool keepIfRegistered);
  void RemoveTarget(LogTarget* target);
  void WriteSummary();
  bool IsConsoleEcho() const;

  // The counters and kept summary (for the summary lines and tests).
  void GetCounts(int* fatal, int* error, int* warn) const;
  std::string GetSummaryText() const;

  // The level of the live logger, -1 while there is none. Call sites test
  // this first, so a disabled line costs one load and one branch and never
  // reaches the singleton registry.
  static int CachedLevel() { return s_level.load(std::memory_order_relaxed); }

 private:
  static std::atomic<int> s_level;

  std::atomic<int> level_{0};
  mutable StdMutex lock_;
  std::map<std::string, LogTarget*> targets_;
  std::string summary_;
  int fatal_ = 0;
  int error_ = 0;
  int warn_ = 0;
  bool consoleEcho_ = false;
  std::string hostName_;
};

}  // namespace Tessaron::QELDesktopSDK

// Every call site asks whether the level is on before anything is
// formatted. With no logger yet the slow path creates it, as before.
#define QEL_LOG(level, ...)                                                                              \
  do {                                                                                                   \
    const int qel_lvl_ = ::Tessaron::QELDesktopSDK::Logger::CachedLevel();                               \
    if (qel_lvl_ < 0 || (qel_lvl_ != 0 && (level) <= qel_lvl_)) {                                        \
      ::Tessaron::QELDesktopSDK::Logger* qel_log_ = ::Tessaron::QELDesktopSDK::Logger::GetInstance(0);   \
      if (qel_log_ && qel_log_->IsLevelEnabled(level)) qel_log_->Log(level, __VA_ARGS__);                \
    }                                                                                                    \
  } while (0)

// The same without creating the logger.
#define QEL_LOG_IF_EXISTS(level, ...)                                                                    \
  do {                                                                                                   \
    const int qel_lvl_ = ::Tessaron::QELDesktopSDK::Logger::CachedLevel();                               \
    if (qel_lvl_ > 0 && (level) <= qel_lvl_) {                                                           \
      ::Tessaron::QELDesktopSDK::Logger* qel_log_ = ::Tessaron::QELDesktopSDK::Logger::GetInstance(1);   \
      if (qel_log_ && qel_log_->IsLevelEnabled(level)) qel_log_->Log(level, __VA_ARGS__);                \
    }                                                                                                    \
  } while (0)

#define QEL_LOG_FATAL(...) QEL_LOG(::Tessaron::QELDesktopSDK::kLogFatal, __VA_ARGS__)
#define QEL_LOG_ERROR(...) QEL_LOG(::Tessaron::QELDesktopSDK::kLogError, __VA_ARGS__)
#define QEL_LOG_WARN(...) QEL_LOG(::Tessaron::QELDesktopSDK::kLogWarn, __VA_ARGS__)
#define QEL_LOG_INFO(...) QEL_LOG(::Tessaron::QELDesktopSDK::kLogInfo, __VA_ARGS__)
#define QEL_LOG_DEBUG(...) QEL_LOG(::Tessaron::QELDesktopSDK::kLogDebug, __VA_ARGS__)
#define QEL_LOG_DEV(...) QEL_LOG(::Tessaron::QELDesktopSDK::kLogDev, __VA_ARGS__)
