#pragma once

#include <string>
#include <string_view>

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

// The one place that decides what counts as a secret in log lines: values
// of keys naming tokens, authorization, cookies, passwords or secrets.
inline constexpr const char* kRedacted = "<redacted>";

bool IsSecretKey(std::string_view key);
// A copy of the value with every secret value replaced, at any depth.
JsonValue RedactJson(const JsonValue& value);
// JSON text (or text that only looks like it) with secret values replaced.
std::string RedactJsonText(std::string_view text);
// "Name: value" header lines: the value of a secret header is replaced.
std::string RedactHeaderLine(std::string_view line);
// Free text: bearer credentials and JSON-like secret pairs are replaced.
std::string RedactText(std::string_view text);
// The user information ("user:password@") of every address in the text.
std::string RedactUrlCredentials(std::string_view text);

}  // namespace Tessaron::QELDesktopSDK
