/*
 * Writes log lines to a file that is opened lazily: Open only settles the path, and the first
 * Write creates the file. The path, handle and suffix flag share lock_. Lines arrive with the
 * logger's lock already held, so lock_ is taken second, and the constructor and destructor do not
 * hold it when they call the logger.
 */
#include "core/runtime/LogTargetFile.h"

#include "core/runtime/FileUtils.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

namespace {

bool PidMarker() {
  std::u16string temp, path;
  if (!GetTempFolder(temp)) return false;
  PathAppend(temp, path, u"qelpid");
  return FileExists(path);
}

}  // namespace

LogTargetFile::LogTargetFile(const std::u16string& path) : LogTarget(false), pidSuffix_(PidMarker()) {
  Open(path);
  Register();  // only once complete: a line may arrive at once from another thread
}

LogTargetFile::~LogTargetFile() {
  // The summary reaches the file through Write, so it must come before the file is closed and the
  // target unregistered. A target that never got a line writes none.
  if (IsOpen() && Logger::GetInstance(kGetOnly)) {
    if (Logger* l = Logger::GetInstance(kGetOnly)) l->WriteSummary();
  }
  {
    StdMutexLock lock(&lock_);
    pidSuffix_ = PidMarker();
  }
  // Clearing the path matters: a line arriving before Unregister would otherwise create the file
  // again.
  CloseFile(true);
  Unregister();  // before the members go, not in the base destructor
}

std::u16string LogTargetFile::DefaultPath() {
  std::u16string path;
  GetSdkDataFolder(path, u"Log/QelSdkUI.log");
  return path;
}

int LogTargetFile::Open(const std::u16string& path) {
  StdMutexLock lock(&lock_);
  return OpenLocked(path);
}

// The caller must hold lock_. An empty path closes the file and turns writing off until the next
// Open.
int LogTargetFile::OpenLocked(const std::u16string& requested) {
  try {
    if (requested.empty()) {
      if (file_) CloseHandle(file_);
      file_ = nullptr;
      path_.clear();
      return 0;
    }
    std::u16string path = requested;
    // With process id 42, "QelSdkUI.log" becomes "QelSdkUI_42.log". The size test below keeps the
    // unsigned subtraction from wrapping on a short stem.
    if (pidSuffix_) {
      std::u16string folder, stem, named;
      GetParentFolder(requested, folder);
      GetFileNameWithoutExtension(requested, stem);
      std::u16string ext = GetFileExtension(requested);
      // Already carrying this process's suffix (a reopen) stays as it is.
      std::u16string suffix = u"_" + Utf8ToWideString(std::to_string(GetCurrentProcessId()));
      if (stem.size() < suffix.size() || stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) != 0) {
        PathAppend(folder, named, stem + suffix + ext);
        path = named;
      }
    }
    // Asking for the file already open keeps its handle and content.
    if (file_ && PathsEqual(path, path_)) return 0;
    if (file_) CloseHandle(file_);
    file_ = nullptr;
    // The file is made (and an earlier run's log replaced) by the first
    // line written, so a level that turns logging off leaves it alone.
    path_ = path;
    return 0;
  } catch (...) {
    file_ = nullptr;
    return 1;
  }
}

bool LogTargetFile::CreateLocked() {
  std::u16string folder;
  GetParentFolder(path_, folder);
  if (!folder.empty()) CreateFolder(folder);
  // Readers may open the log while it is being written. CREATE_ALWAYS empties an existing file.
  HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  static const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
  DWORD written = 0;
  if (!WriteFile(h, kBom, 3, &written, nullptr) || written != 3) {
    CloseHandle(h);
    return false;
  }
  // Stored only after the mark is written, so a non-null file_ means a file that is ready for
  // lines.
  file_ = h;
  return true;
}

void LogTargetFile::Write(const std::string& text) {
  StdMutexLock lock(&lock_);
  if (text.empty()) return;
  // One retry after deleting what is at the path; if that fails too, this line is dropped and the
  // next one tries again.
  if (!path_.empty() && !file_ && !CreateLocked()) {
    DeleteFileForced(path_);
    CreateLocked();
  }
  if (!file_) return;
  if (FileSeek(file_, 0, FILE_END) && FileWrite(file_, text.data(), static_cast<std::int64_t>(text.size())) > 0)
    FlushFileBuffers(file_);
}

// Keeps the path, so the next line creates the file anew and replaces what it held.
void LogTargetFile::Close() { CloseFile(false); }

bool LogTargetFile::CloseFile(bool clearPath) {
  StdMutexLock lock(&lock_);
  bool wasOpen = file_ != nullptr;
  if (file_) CloseHandle(file_);
  file_ = nullptr;
  if (clearPath) path_.clear();
  return wasOpen;
}

std::u16string LogTargetFile::GetPath() const {
  StdMutexLock lock(&lock_);
  return path_;
}

bool LogTargetFile::IsOpen() const {
  StdMutexLock lock(&lock_);
  return file_ != nullptr;
}

}  // namespace Tessaron::QELDesktopSDK
