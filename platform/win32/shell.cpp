/*
 * Opens a file or address through xdg-open, or only records the request while a test has recording
 * on. ShellExecuteW consults the recorder first and starts a process only when recording is off.
 * Process errors are mapped to the SE_ERR_ codes its callers expect.
 */
#include "platform/win32/shell.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/kernel.h"
#include "platform/win32/process.h"
#include "platform/win32/testsupport_shell.h"

// Lock rules: g_mutex guards the recorder state below; it is never held
// while a process starts.

namespace {

std::mutex g_mutex;
bool g_recording = false;                                  // guarded by g_mutex
int g_recordResult = 42;                                   // guarded by g_mutex
std::vector<qeltest::platform::ShellExecuteCall> g_calls;  // guarded by g_mutex

HINSTANCE AsResult(int code) { return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(code)); }

// One command-line argument, quoted by the Windows rules so that
// CommandLineToArgvW gives back exactly `arg`.
std::u16string QuoteArgument(const std::u16string& arg) {
  // Backslashes are held back until the next character shows whether they need doubling. For a\"b,
  // one backslash is pending at the quote, so three are written before it, giving "a\\\"b".
  std::u16string out = u"\"";
  size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') out.append(backslashes * 2 + 1, u'\\');
    else out.append(backslashes, u'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

}  // namespace

namespace qeltest::platform {

void RecordShellExecute(bool on, int result) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_recording = on;
  g_recordResult = result;
  // Each switch, on or off, starts with an empty list, so read the calls before turning recording
  // off.
  g_calls.clear();
}

std::vector<ShellExecuteCall> ShellExecuteCalls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

}  // namespace qeltest::platform

HINSTANCE ShellExecuteW(HWND, LPCWSTR operation, LPCWSTR file, LPCWSTR, LPCWSTR, INT showCmd) {
  std::u16string verb = operation ? std::u16string(operation) : std::u16string();
  if (!file || !*file) return AsResult(SE_ERR_FNF);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_recording) {
      // Recorded before the verb is checked, so unsupported verbs are listed too.
      g_calls.push_back({verb, file, showCmd});
      return AsResult(g_recordResult);
    }
  }
  if (!verb.empty() && verb != u"open") return AsResult(SE_ERR_NOASSOC);
  std::u16string cmd = u"xdg-open " + QuoteArgument(file);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return AsResult(SE_ERR_NOASSOC);
    return AsResult(e == ERROR_ACCESS_DENIED ? SE_ERR_ACCESSDENIED : SE_ERR_OOM);
  }
  // Closing the handles leaves the opener running; nothing here waits for it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return AsResult(42);
}
