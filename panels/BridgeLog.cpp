/*
 * Maps web view log levels to the logger's and writes the redacted line; the two entry points
 * differ only in the level that unlisted values fall back to.
 */
#include "panels/BridgeLog.h"

#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"

namespace Tessaron::QELDesktopSDK {

namespace {

void LogLine(int level, const char* prefix, const std::string& text) {
  // The text goes in as an argument, not as the format, so percent signs in a page's line are
  // printed as they are.
  QEL_LOG(level, "%s%s", prefix, RedactText(text).c_str());
}

}  // namespace

void LogPageLine(QEL::LogLevel level, const char* prefix, const std::string& text) {
  const int n = static_cast<int>(level);
  LogLine(n == kLogError || n == kLogWarn || n == kLogInfo ? n : kLogDebug, prefix, text);
}

void LogWebViewLine(QEL::LogLevel level, const char* prefix, const std::string& text) {
  const int n = static_cast<int>(level);
  LogLine(n == kLogError || n == kLogWarn || n == kLogDebug ? n : kLogInfo, prefix, text);
}

}  // namespace Tessaron::QELDesktopSDK
