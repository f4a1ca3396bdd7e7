#include "platform/win32/shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <mutex>
#include <string>
#include <thread>

#include "platform/win32/testing_shell.h"
#include "platform/win32/text.h"

extern char** environ;

namespace {

// Lock rules: m guards every member.
struct ShellState {
  std::mutex m;
  bool record = false;
  int result = 42;
  std::vector<qel_platform::testing::ShellCall> calls;
};
ShellState& State() {
  static ShellState* s = new ShellState;
  return *s;
}

std::string Utf8(LPCWSTR w) {
  if (!w) return {};
  std::u16string s(w);
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR, LPCWSTR, int show) {
  auto result = [](INT_PTR v) { return reinterpret_cast<HINSTANCE>(v); };
  if (!file || !*file) return result(ERROR_FILE_NOT_FOUND);
  {
    std::lock_guard<std::mutex> l(State().m);
    if (State().record) {
      State().calls.push_back({verb ? std::u16string(verb) : std::u16string(), file, show});
      return result(State().result);
    }
  }
  std::u16string v = verb ? verb : u"open";
  if (v != u"open") return result(SE_ERR_NOASSOC);
  std::string target = Utf8(file);
  // The address is one argument: no shell parses it.
  char prog[] = "xdg-open";
  char* argv[] = {prog, target.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) return result(SE_ERR_NOASSOC);
  std::thread([pid] {
    int st = 0;
    waitpid(pid, &st, 0);
  }).detach();
  return result(42);
}

namespace qel_platform::testing {

void RecordShellExecute(bool on, int result) {
  std::lock_guard<std::mutex> l(State().m);
  State().record = on;
  State().result = result;
  State().calls.clear();
}

std::vector<ShellCall> ShellExecuteCalls() {
  std::lock_guard<std::mutex> l(State().m);
  return State().calls;
}

}  // namespace qel_platform::testing
