// Runs the fidelity tests: all of them, or the groups named on the command
// line. Prints one line per test and "N passed, N failed" at the end.
#include "Fidelity.h"

#include <atomic>
#include <cstdlib>
#include <set>

#if FID_WINDOWS
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>

#include <filesystem>

#include "platform/win32/testsupport_files.h"
#endif

namespace fid {

// A static inside the function is built on first use, so registrars in other source files can add
// tests during static initialization, whatever order they run in.
std::vector<Test>& Registry() {
  static std::vector<Test> tests;
  return tests;
}

namespace {
std::mutex g_outMutex;
// Atomic because helper threads of a test may also report failures.
std::atomic<int> g_failures{0};
std::atomic<int> g_tempCounter{0};
}  // namespace

// Prints only the part of the path after the last "/". A failure does not leave the test; the
// macros that require something throw Abort themselves.
void Fail(const char* file, int line, const std::string& what) {
  const char* base = std::strrchr(file, '/');
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::printf("    %s:%d: %s\n", base ? base + 1 : file, line, what.c_str());
  std::fflush(stdout);
  ++g_failures;
}

bool UnderWine() {
#if FID_WINDOWS
  // Wine's ntdll exports wine_get_version, which the real Windows one lacks.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

FidString ProgramFolder() {
  WCHAR path[1024];
  DWORD n = GetModuleFileNameW(nullptr, path, 1024);
  FidString p(path, n);
  // Accepts either separator and keeps it: "C:\a\b.exe" gives "C:\a\". A path without one gives an
  // empty string.
  size_t cut = p.find_last_of(W("\\/"));
  return cut == FidString::npos ? FidString() : p.substr(0, cut + 1);
}

namespace {
// Digits come out lowest first and are put in front: 120 grows as "0", "20", "120". The do-while
// makes 0 give "0" and not an empty string.
FidString Number(unsigned long v) {
  FidString s;
  do {
    s.insert(s.begin(), static_cast<WCHAR>(W('0') + v % 10));
    v /= 10;
  } while (v);
  return s;
}

// The folder must end with a separator, since "*" and the names are appended directly. A folder
// that does not exist is no error: both the search and the removal just fail.
void RemoveTree(const FidString& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + W("*")).c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      FidString name = data.cFileName;
      // Following these two would recurse into the same folder or climb into its parent.
      if (name == W(".") || name == W("..")) continue;
      FidString full = folder + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(full + W("\\"));
      } else {
        // DeleteFileW refuses read-only files, so that attribute is cleared first.
        SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(full.c_str());
      }
    } while (FindNextFileW(find, &data));
    // The open search would keep the folder in use, so it is closed before the folder is removed.
    FindClose(find);
  }
  RemoveDirectoryW(folder.c_str());
}
}  // namespace

TempFolder::TempFolder() {
  WCHAR temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  // The process id separates concurrent runs and the counter separates folders within one run:
  // process 812 makes "qelfid-812-1\" and then "qelfid-812-2\".
  path_ = FidString(temp, n) + W("qelfid-") + Number(GetCurrentProcessId()) + W("-") + Number(++g_tempCounter) +
          W("\\");
  // Clears what an earlier process with the same id may have left, so the test starts with an
  // empty folder.
  RemoveTree(path_);
  CreateDirectoryW(path_.c_str(), nullptr);
}

TempFolder::~TempFolder() { RemoveTree(path_); }

bool WriteText(const FidString& path, const std::string& text) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
  // A short write counts as failure even when the call itself succeeded.
  return ok && written == text.size();
}

std::string ReadText(const FidString& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // A marker instead of an empty string, so a comparison tells a file that cannot be opened from
  // an empty one.
  if (f == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(f);
  return out;
}

}  // namespace fid

int main(int argc, char** argv) {
#if FID_WINDOWS
  _setmode(_fileno(stdout), _O_BINARY);  // plain "\n" line ends, as natively
#endif
  std::set<std::string> groups;
  for (int i = 1; i < argc; ++i) {
    // Returns before any test runs or the folder root is created; groups named before it are
    // ignored. The set prints each group once, sorted.
    if (std::strcmp(argv[i], "--list") == 0) {
      std::set<std::string> all;
      for (const auto& t : fid::Registry()) all.insert(t.group);
      for (const auto& g : all) std::printf("%s\n", g.c_str());
      return 0;
    }
    groups.insert(argv[i]);
  }
#if !FID_WINDOWS
  // Known folders and the temporary folder point into a root of our own, so
  // the tests never touch the real home folder.
  const std::string root = "/tmp/qelfid-root-" + std::to_string(getpid());
  std::filesystem::create_directories(root);
  qeltest::platform::SetFolderRoot(root);
#endif
  std::printf("fidelity suite on %s\n",
              FID_WINDOWS ? (fid::UnderWine() ? "Win32 (Wine)" : "Win32") : "the platform stand-in");
  int passed = 0, failed = 0, skipped = 0;
  std::set<std::string> seen;
  for (const auto& t : fid::Registry()) {
    if (!groups.empty() && !groups.count(t.group)) continue;
    seen.insert(t.group);
    std::printf("[ RUN  ] %s.%s\n", t.group, t.name);
    // Flushed so that the name of the running test is visible even if it crashes.
    std::fflush(stdout);
    // The counter is never reset, so a test failed if the count moved while it ran.
    const int before = fid::g_failures;
    std::string skip;
    try {
      t.body();
    } catch (const fid::Abort&) {
    } catch (const fid::Skipped& s) {
      skip = s.reason;
    } catch (const std::exception& e) {
      // The group stands in for the file name, which gives a line such as "dialogs:0: exception:
      // ...".
      fid::Fail(t.group, 0, std::string("exception: ") + e.what());
    }
    // Failures are looked at first: a test that fails a check and then skips itself counts as
    // failed.
    if (fid::g_failures != before) {
      ++failed;
      std::printf("[ FAIL ] %s.%s\n", t.group, t.name);
    } else if (!skip.empty()) {
      ++skipped;
      std::printf("[ SKIP ] %s.%s: %s\n", t.group, t.name, skip.c_str());
    } else {
      ++passed;
      std::printf("[  OK  ] %s.%s\n", t.group, t.name);
    }
    std::fflush(stdout);
  }
  // A group name without tests counts as a failure, so a mistyped name cannot look like a
  // successful run.
  for (const auto& g : groups)
    if (!seen.count(g)) {
      std::printf("no tests in group '%s'\n", g.c_str());
      ++failed;
    }
#if !FID_WINDOWS
  qeltest::platform::SetFolderRoot("");
  std::error_code ec;
  // With the error code this overload does not throw, so a failed cleanup leaves the result as it
  // is.
  std::filesystem::remove_all(root, ec);
#endif
  if (skipped) std::printf("%d skipped\n", skipped);
  std::printf("%d passed, %d failed\n", passed, failed);
  std::fflush(stdout);
  return failed ? 1 : 0;
}
