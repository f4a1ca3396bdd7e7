#pragma once

#include <string>

#include "webview/WebView.h"

namespace Tessaron::QELDesktopSDK {

// The log lines of the panels' bridges, `prefix` then the text, always
// redacted. Any thread.
// A page's own lines keep ERROR, WARN and INFO; any other level is DEBUG.
void LogPageLine(QEL::LogLevel level, const char* prefix, const std::string& text);
// The web view's lines keep ERROR, WARN and DEBUG; any other level is INFO.
void LogWebViewLine(QEL::LogLevel level, const char* prefix, const std::string& text);

}  // namespace Tessaron::QELDesktopSDK
