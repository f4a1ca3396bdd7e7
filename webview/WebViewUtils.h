#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/win32/win32.h"

namespace QEL::WebViewUtils {

// The host executable's file name without extension; "unknown_process"
// when the module file name cannot be read.
std::string get_executable_name();
std::u16string get_executable_name_w();

// <local app data>/QELWebView/<exe stem>/<pid>[/sub], emptied and created
// anew (the user's temporary folder when local app data is unknown); "" on
// any file-system failure. Any thread.
std::string create_cache_directory(const std::string& sub);

// Removes the folders of processes that ended, on a thread of its own; the
// threads are joined (bounded) at finalisation. Any thread.
void start_cache_cleanup_thread();
// Waits up to timeoutMs for running cleanup threads; true when none is left.
bool join_cache_cleanup_threads(DWORD timeoutMs);
// The cleanup itself: folders ending in "_" are removed, digit-only folders
// of processes that are not alive are marked with "_" and removed. The
// running process's folder is never touched. Never throws.
void cleanup_stale_cache_directories();

// A process that exists but cannot be opened counts as alive; an id that no
// longer names a process is dead; ids below 1 are dead.
bool is_process_alive(std::int64_t pid);

// JSON text of a script result -> plain text: strings unescaped (\u
// escapes and surrogate pairs included), "null" -> "", other values as
// they are.
std::string decode_js_result(const std::string& text);

// Whether an address may be opened in the default browser: only https
// (with "://") and mailto (with "@"); a bare host name gets "https://".
// normalized and scheme are filled when it passes.
bool validate_url(const std::string& url, std::string& normalized, std::string& scheme);
// Opens a valid address with the shell's "open" verb; true when the shell
// accepted it. Any thread.
bool launch_default_browser(const std::string& url);

// Opens an address with the shell's "open" verb; true when accepted. Tests
// replace it for a scope.
using ShellOpen = std::function<bool(const std::u16string& url)>;
class ScopedShellOpen {
 public:
  explicit ScopedShellOpen(ShellOpen open);
  ~ScopedShellOpen();
  ScopedShellOpen(const ScopedShellOpen&) = delete;
  ScopedShellOpen& operator=(const ScopedShellOpen&) = delete;

 private:
  ShellOpen previous_;
};

std::u16string utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::u16string& text);
std::string wide_to_utf8(const char16_t* text);
std::string path_to_utf8(const std::filesystem::path& path);
std::string path_to_utf8(const std::filesystem::path& path, const std::string& suffix);

}  // namespace QEL::WebViewUtils
