#pragma once

// Test-only: ShellExecuteW records its calls instead of starting a handler.

#include <string>
#include <vector>

namespace qel_platform::testing {

struct ShellCall {
  std::u16string verb;
  std::u16string file;
  int show = 0;
};
// While on, calls are recorded and answer `result` (above 32 = success).
void RecordShellExecute(bool on, int result = 42);
std::vector<ShellCall> ShellExecuteCalls();

}  // namespace qel_platform::testing
