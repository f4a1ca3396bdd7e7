/*
 * Manages browser cache folders on disk, decodes script results and opens checked links in the
 * default browser. Each process keeps its caches under a folder named after its process id, which
 * lets a later run of the same program recognise and delete what dead processes left behind. That
 * sweep runs on background threads, tracked by a shared counter and a stop flag so that shutdown
 * can wait for them for a limited time. Links pass through validation first and then go to a
 * replaceable open function, which is the shell by default.
 */
#include "webview/WebViewUtils.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/runtime/FileUtils.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/StringUtils.h"
#include "webview/WebViewGlobals.h"

namespace QEL::WebViewUtils {

namespace QDS = Tessaron::QELDesktopSDK;

namespace {

constexpr char16_t kCacheFolder[] = u"QELWebView";

std::u16string KnownFolder(REFKNOWNFOLDERID id) {
  LPWSTR p = nullptr;
  std::u16string out;
  // The shell allocates this string, so it is copied and then released with CoTaskMemFree, also
  // when the call reports failure.
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p)) && p) out = p;
  if (p) CoTaskMemFree(p);
  return out;
}

std::u16string TempFolder() {
  char16_t buf[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // Zero means failure, and a length above MAX_PATH means the path did not fit; both give an empty
  // result.
  if (n == 0 || n > MAX_PATH) return {};
  std::u16string t(buf, n);
  while (t.size() > 1 && (t.back() == u'/' || t.back() == u'\\')) t.pop_back();
  return t;
}

std::u16string Join(const std::u16string& a, const std::u16string& b) {
  std::u16string out;
  QDS::PathAppend(a, out, b);
  return out;
}

// Caches are laid out as root, "QELWebView", program name, process id and then the view's own
// folder, such as "cache_3". Creation and cleanup both build on this base, so they must keep
// agreeing on it.
std::u16string ProcessBase(const std::u16string& root) {
  return Join(Join(root, kCacheFolder), get_executable_name_w());
}

// Sub-folder names of a folder (not "." or "..").
std::vector<std::u16string> SubFolders(const std::u16string& folder) {
  // The names are collected before the caller acts on them, so it can rename and delete folders
  // without disturbing a running enumeration.
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(Join(folder, u"*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::u16string n = fd.cFileName;
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && n != u"." && n != u"..") names.push_back(n);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return names;
}

// Running cleanup threads, joined (bounded) at finalisation.
struct CleanupThreads {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;       // guarded by m
  bool stopping = false; // guarded by m
};
CleanupThreads& Cleanups() {
  static CleanupThreads* c = new CleanupThreads;  // outlives static destructors at exit
  return *c;
}
bool CleanupStopping() {
  std::lock_guard<std::mutex> l(Cleanups().m);
  return Cleanups().stopping;
}

class CacheCleanupKeeper : public QDS::Singleton {
 public:
  // A thread that needs longer than two seconds is left running; the state it still touches is not
  // destroyed at exit.
  void Shutdown() override { join_cache_cleanup_threads(2000); }
};

void CleanupStale(bool stoppable);

DWORD WINAPI CleanupRoutine(LPVOID) {
  // The sweep catches its own exceptions, so the count below is lowered even when it fails
  // half-way.
  CleanupStale(true);
  {
    std::lock_guard<std::mutex> l(Cleanups().m);
    --Cleanups().running;
  }
  Cleanups().cv.notify_all();
  return 0;
}

// Writes one code point as one to four UTF-8 bytes: 0x20AC, for example, becomes E2 82 AC. It does
// not check for surrogates; the decoder replaces unpaired ones before calling it.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Four hexadecimal digits at s[i]; -1 when they are not there.
long Hex4(const std::string& s, size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    // "00e9" builds up as 0, 0, 14 and then 14 * 16 + 9 = 233.
    v = v * 16 + d;
  }
  return v;
}

bool ShellExecuteOpen(const std::u16string& url) {
  HINSTANCE r = ShellExecuteW(nullptr, u"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW reports success by a value above 32; the handle type is only a carrier for that
  // number.
  return reinterpret_cast<INT_PTR>(r) > 32;
}

std::mutex& ShellOpenLock() {
  static std::mutex m;
  return m;
}
ShellOpen& ShellOpenSlot() {  // guarded by ShellOpenLock(); empty = the shell
  static ShellOpen slot;
  return slot;
}
// Returns a copy, so the caller runs the function without holding the lock.
ShellOpen CurrentShellOpen() {
  std::lock_guard<std::mutex> l(ShellOpenLock());
  return ShellOpenSlot() ? ShellOpenSlot() : ShellOpen(&ShellExecuteOpen);
}

}  // namespace

std::u16string get_executable_name_w() {
  char16_t buf[4096] = {};
  DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
  // A result equal to the buffer size means the path was cut, and a cut path would give a wrong
  // name.
  if (n == 0 || n >= 4096) return u"unknown_process";
  std::u16string stem;
  QDS::GetFileNameWithoutExtension(std::u16string(buf, n), stem);
  return stem.empty() ? std::u16string(u"unknown_process") : stem;
}

std::string get_executable_name() { return wide_to_utf8(get_executable_name_w()); }

// Returns the new folder, or an empty string on any failure, exceptions included. With an empty
// sub the folder of the process itself is the target, along with everything in it.
std::string create_cache_directory(const std::string& sub) {
  try {
    std::u16string root = KnownFolder(FOLDERID_LocalAppData);
    if (root.empty()) root = TempFolder();
    if (root.empty()) return {};
    std::u16string path = Join(ProcessBase(root), std::u16string(QDS::Utf8ToWideString(std::to_string(GetCurrentProcessId()))));
    if (!sub.empty()) path = Join(path, utf8_to_wide(sub));
    // Process ids are reused, so a folder of this name may remain from an earlier process. It is
    // removed first so that the view starts with an empty cache, and if that fails no folder is
    // returned.
    if (QDS::IsDirectory(path) && !QDS::DeleteFolderTree(path)) return {};
    if (!QDS::CreateFolder(path)) return {};
    return wide_to_utf8(path);
  } catch (...) {
    return {};
  }
}

void start_cache_cleanup_thread() {
  // Finalisation joins the threads; registered again after a finalisation.
  QDS::GetSingleton<CacheCleanupKeeper>(QDS::kGetOrCreate, "QELWebViewCacheCleanup", 5);
  {
    std::lock_guard<std::mutex> l(Cleanups().m);
    // Without this reset, a thread started after an earlier join would stop at its first check.
    // The count goes up before the thread exists, so a join cannot see zero while the thread is
    // still starting.
    Cleanups().stopping = false;
    ++Cleanups().running;
  }
  HANDLE h = CreateThread(nullptr, 0, &CleanupRoutine, nullptr, 0, nullptr);
  if (h) {
    // Closing the handle does not end the thread; from here on only the count tracks it.
    CloseHandle(h);
    return;
  }
  std::lock_guard<std::mutex> l(Cleanups().m);
  // No thread will lower the count for this start, so it is taken back here; otherwise a later
  // join would wait until its timeout.
  --Cleanups().running;
}

// Asks the threads to stop and waits until none is left; false means the time ran out first. The
// wait releases the mutex, which the threads need to read the flag and lower the count. The flag
// stays set until the next start.
bool join_cache_cleanup_threads(DWORD timeoutMs) {
  std::unique_lock<std::mutex> l(Cleanups().m);
  Cleanups().stopping = true;
  return Cleanups().cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [] { return Cleanups().running == 0; });
}

// Runs in the caller's thread and ignores the stop flag.
void cleanup_stale_cache_directories() { CleanupStale(false); }

namespace {

// A thread's run stops early once finalisation asks the threads to end.
void CleanupStale(bool stoppable) {
  auto stop = [stoppable] { return stoppable && CleanupStopping(); };
  try {
    std::u16string root = KnownFolder(FOLDERID_LocalAppData);
    if (root.empty()) return;
    std::u16string base = ProcessBase(root);
    if (!QDS::IsDirectory(base)) return;
    std::vector<std::u16string> names = SubFolders(base);
    for (const auto& n : names) {
      if (stop()) return;
      if (!n.empty() && n.back() == u'_') QDS::DeleteFolderTree(Join(base, n));
    }
    const std::u16string self = QDS::Utf8ToWideString(std::to_string(GetCurrentProcessId()));
    for (const auto& n : names) {
      if (stop()) return;
      // The process's own folder is in use, and marked folders were handled by the first pass.
      if (n.empty() || n.back() == u'_' || n == self) continue;
      if (!std::all_of(n.begin(), n.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) continue;
      // Eighteen digits fit in 64 bits, so the conversion below cannot overflow.
      if (n.size() > 18) continue;  // not a process id
      std::int64_t pid = std::stoll(wide_to_utf8(n));
      if (is_process_alive(pid)) continue;
      std::u16string from = Join(base, n), marked = from + u"_";
      // The rename comes first: "1234" becomes "1234_", which frees the name for a new process
      // with that id. If the deletion is then cut short, the mark lets the first pass of a later
      // sweep finish it.
      if (QDS::MoveFileReplace(from, marked, false)) QDS::DeleteFolderTree(marked);
    }
  } catch (...) {
  }
}

}  // namespace

bool is_process_alive(std::int64_t pid) {
  // Process ids have 32 bits. Without the upper bound the cast would wrap, and 4294967297 would
  // ask about process 1.
  if (pid < 1 || pid > 0xFFFFFFFFll) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, not ours to open
  DWORD code = 0;
  // A process that has ended can still be opened while someone holds a handle to it, so the exit
  // code decides.
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

// Turns the JSON text of a script result into plain text. A quoted string loses its quotes and
// escapes; numbers, objects and the like come back trimmed but otherwise unchanged. Blank input,
// null and an empty string all give an empty result, whereas the quoted text "null" stays as the
// word.
std::string decode_js_result(const std::string& text) {
  const char* ws = " \t\n\r";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(ws);
  std::string t = text.substr(b, e - b + 1);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    std::string out;
    const std::string in = t.substr(1, t.size() - 2);
    for (size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      // A backslash at the very end has nothing to escape and is kept as it is.
      if (c != '\\' || i + 1 >= in.size()) {
        out += c;
        continue;
      }
      char n = in[i + 1];
      // In the cases below, continue moves on to the next character of the loop, while break falls
      // through to the line that keeps the backslash.
      switch (n) {
        case '"': out += '"'; ++i; continue;
        case '/': out += '/'; ++i; continue;
        case '\\': out += '\\'; ++i; continue;
        case 'b': out += '\b'; ++i; continue;
        case 'f': out += '\f'; ++i; continue;
        case 'n': out += '\n'; ++i; continue;
        case 'r': out += '\r'; ++i; continue;
        case 't': out += '\t'; ++i; continue;
        case 'u': {
          long hi = Hex4(in, i + 2);
          if (hi < 0) break;  // malformed: keep the backslash
          // Moves from the backslash to the last hexadecimal digit; the loop's own step then
          // passes it.
          i += 5;
          std::uint32_t cp = static_cast<std::uint32_t>(hi);
          if (hi >= 0xD800 && hi <= 0xDBFF) {
            long lo = (i + 2 < in.size() && in[i + 1] == '\\' && in[i + 2] == 'u') ? Hex4(in, i + 3) : -1;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((static_cast<std::uint32_t>(hi) - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
              i += 6;
            } else {
              // A high half without its partner becomes the replacement character. The index does
              // not move on, so whatever follows is decoded on its own.
              cp = 0xFFFD;
            }
          } else if (hi >= 0xDC00 && hi <= 0xDFFF) {
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          continue;
        }
        default: break;
      }
      out += c;  // unknown escape: the backslash stays, the next character is handled normally
    }
    return out;
  }
  if (t == "null") return {};
  return t;
}

bool validate_url(const std::string& url, std::string& normalized, std::string& scheme) {
  if (url.empty()) return false;
  // The explicit length of 8 makes the final zero byte part of the rejected set; without it the
  // string would end before that byte.
  if (url.find_first_of(std::string("|`$<>\n\r\0", 8)) != std::string::npos) return false;
  if (url.find("$(") != std::string::npos || url.find("${") != std::string::npos) return false;
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) {
    // A bare host name becomes https; a local path is never handed to the
    // shell, which would run or open it.
    if (url.find(' ') != std::string::npos || url[0] == '/' || url[0] == '\\' || url[0] == '.') return false;
    // A plain name such as "notes.txt" looks like a host, so it is refused when a file of that
    // name exists.
    if (QDS::FileExists(utf8_to_wide(url))) return false;
    scheme = "https";
    normalized = "https://" + url;
    return true;
  }
  // The scheme is compared and returned in lower case, while the normalized address keeps the
  // caller's spelling.
  std::string s = QDS::ToLower(url.substr(0, colon));
  if (s == "https" && url.compare(colon, 3, "://") == 0) {
    scheme = s;
    normalized = url;
    return true;
  }
  if (s == "mailto" && url.find('@') != std::string::npos) {
    scheme = s;
    normalized = url;
    return true;
  }
  // Other schemes end here, http and file among them, and so does a drive path, whose letter reads
  // as a scheme.
  return false;
}

bool launch_default_browser(const std::string& url) {
  std::string normalized, scheme;
  if (!validate_url(url, normalized, scheme)) {
    log_error("QEL::WebViewUtils::launch_default_browser - WebViewUtils::launch_default_browser: Invalid or unsafe URL: " +
              url);
    return false;
  }
  // The normalized form is passed on, so a bare host reaches the shell as an https address and not
  // as a name it might look up as a file.
  return CurrentShellOpen()(utf8_to_wide(normalized));
}

// Replaces the open function for the lifetime of this object; an empty function selects the shell.
// Nested objects must be destroyed in reverse order, because each one puts back what it found.
ScopedShellOpen::ScopedShellOpen(ShellOpen open) {
  std::lock_guard<std::mutex> l(ShellOpenLock());
  previous_ = std::move(ShellOpenSlot());
  ShellOpenSlot() = std::move(open);
}

ScopedShellOpen::~ScopedShellOpen() {
  std::lock_guard<std::mutex> l(ShellOpenLock());
  ShellOpenSlot() = std::move(previous_);
}

std::u16string utf8_to_wide(const std::string& text) { return QDS::Utf8ToWideString(text); }

std::string wide_to_utf8(const std::u16string& text) { return QDS::WideToUtf8String(text); }

std::string wide_to_utf8(const char16_t* text) { return text ? wide_to_utf8(std::u16string(text)) : std::string(); }

std::string path_to_utf8(const std::filesystem::path& path) {
  auto u8 = path.u8string();
  // u8string returns a different string type from C++20 on; copying by iterators works with
  // either.
  return std::string(u8.begin(), u8.end());
}

std::string path_to_utf8(const std::filesystem::path& path, const std::string& suffix) {
  return path_to_utf8(path) + suffix;
}

}  // namespace QEL::WebViewUtils
