#pragma once

// Test-only: ShellExecuteW records its calls in place of running the
// desktop's opener.

#include <string>
#include <vector>

namespace qeltest::platform {

struct ShellExecuteCall {
  std::u16string operation;  // u"" for a null verb
  std::u16string file;
  int showCmd = 0;
};

// While recording, ShellExecuteW succeeds (or answers `result` when it is
// 32 or below) without starting anything.
void RecordShellExecute(bool on, int result = 42);
std::vector<ShellExecuteCall> ShellExecuteCalls();

class ScopedShellExecuteRecorder {
 public:
  explicit ScopedShellExecuteRecorder(int result = 42) { RecordShellExecute(true, result); }
  ~ScopedShellExecuteRecorder() { RecordShellExecute(false); }
  ScopedShellExecuteRecorder(const ScopedShellExecuteRecorder&) = delete;
  ScopedShellExecuteRecorder& operator=(const ScopedShellExecuteRecorder&) = delete;
};

}  // namespace qeltest::platform
