/*
 * Finds, loads and initialises a sibling library when the first message is sent, then passes
 * messages to it. Send calls EnsureLoaded, which picks a folder with FindLibraryFolder and hands
 * it to LoadFromFolder; that binds the exports, runs the initialisation and only then publishes
 * the message functions. loaderLock_ guards the load state and is taken again by nested calls on
 * the same thread, so it has to be recursive. status_ remembers the last initialisation result,
 * and a final value there stops further attempts by EnsureLoaded.
 */
#include "core/net/LibraryMessageSender.h"

#include <algorithm>

#include "core/runtime/LibraryMessageHandler.h"
#include "core/net/LibraryPathConfig.h"
#include "core/runtime/CodeSignature.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// Folds A to Z only; names that differ in the case of an accented letter stay different.
std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

// Only s is lowered, so tail must be given in lower case.
bool EndsWithNoCase(const std::u16string& s, const std::u16string& tail) {
  return s.size() >= tail.size() && Lower(s.substr(s.size() - tail.size())) == tail;
}

std::string Utf8(const std::u16string& s) { return WideToUtf8String(s); }

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  std::u16string out;
  PathAppend(folder, out, name);
  return out;
}

// Compares canonical forms, so two spellings of one place match. AddCandidate uses it for full
// file paths too.
bool SameFolder(const std::u16string& a, const std::u16string& b) {
  return PathsEqual(CanonicalLocatorPath(a), CanonicalLocatorPath(b));
}

std::u16string ParentOf(const std::u16string& path) {
  std::u16string out;
  GetParentFolder(path, out);
  return out;
}

}  // namespace

// The extension is matched without regard to case, and a name with neither ending comes back
// unchanged.
std::u16string PlatformModuleFileName(const std::u16string& windowsName) {
  if (EndsWithNoCase(windowsName, u".dll")) return u"lib" + windowsName.substr(0, windowsName.size() - 4) + u".so";
  if (EndsWithNoCase(windowsName, u".exe")) return windowsName.substr(0, windowsName.size() - 4);
  return windowsName;
}

// Sorts upwards, so the best candidate is the last. Version comes first: version 2 beside the host
// (priority 0) beats version 1 at the configured path (priority 100), and priority decides only
// between equal versions.
bool LibraryMessageSender::CandidateLess::operator()(const Candidate& a, const Candidate& b) const {
  if (a.version != b.version) return a.version < b.version;
  if (a.priority != b.priority) return a.priority < b.priority;
  // Without this last step the set would take two files of equal version and priority for one and
  // drop the second.
  return Lower(a.path) < Lower(b.path);
}

LibraryMessageSender::LibraryMessageSender(const std::u16string& fileName, const char* suffix) : fileName_(fileName) {
  static const char* const kNames[5] = {"Initialize", "InitializeEx", "Finalize", "ProcessMessage", "FreeMessage"};
  std::string sfx;
  // A given suffix is used as it is, even an empty one. With null and an empty file name the
  // exports keep their plain names.
  if (suffix) {
    sfx = suffix;
  } else if (!fileName.empty()) {
    // For "kit/libAbc.so" the folder, the extension and "lib" are cut in turn, leaving "Abc", so
    // the message export is "ProcessMessage_Abc".
    std::u16string stem = fileName.substr(fileName.find_last_of(u"\\/") == std::u16string::npos
                                              ? 0
                                              : fileName.find_last_of(u"\\/") + 1);
    size_t dot = stem.rfind(u'.');
    if (dot != std::u16string::npos) stem.resize(dot);
    if (stem.size() >= 3 && stem.compare(0, 3, u"lib") == 0) stem.erase(0, 3);
    sfx = "_" + Utf8(stem);
  }
  // BindExports reads these names by index, so the order of kNames must match it.
  for (int i = 0; i < 5; ++i) exportNames_[i] = std::string(kNames[i]) + sfx;
}

LibraryMessageSender::~LibraryMessageSender() {
  StdMutexLock lock(&loaderLock_);
  Unload();
}

// Read during the next load; a library that is already loaded stays where it is.
void LibraryMessageSender::SetAlternateFolder(const std::u16string& folder) {
  StdMutexLock lock(&loaderLock_);
  alternateFolder_ = folder;
}

void LibraryMessageSender::SetDataFolder(const std::u16string& folder) {
  StdMutexLock lock(&loaderLock_);
  dataFolder_ = folder;
}

// Handed to InitializeEx while loading, so it must be set before the first message to have an
// effect on that load.
void LibraryMessageSender::SetInitText(const std::string& text) {
  StdMutexLock lock(&loaderLock_);
  initText_ = text;
}

// Returns a copy made under the lock, because FreeModule on another thread can clear the member.
std::u16string LibraryMessageSender::GetLoadedFolder() const {
  StdMutexLock lock(&loaderLock_);
  return loadedFolder_;
}

int LibraryMessageSender::Send(const std::string& method, const JsonValue& in, JsonValue& out) {
  int code = EnsureLoaded();
  // When no library can be used, its code is returned and out stays untouched.
  if (code != kRcSuccess) return code;
  return SendMessage(method, in, out);
}

bool LibraryMessageSender::AddCandidate(CandidateSet& set, const std::u16string& folder, std::uint32_t priority) {
  if (folder.empty()) return false;
  std::u16string path;
  // With a relative configured path, folder/libraryPath/fileName is tried first and
  // folder/fileName is the fallback.
  if (set.relative && !set.libraryPath.empty()) path = Join(Join(folder, set.libraryPath), set.fileName);
  if (path.empty() || !FileExists(path)) path = Join(folder, set.fileName);
  if (!FileExists(path)) return false;
  path = CanonicalLocatorPath(path);
  // A file reached by two routes keeps the priority it was first added with, so callers add the
  // highest priority first.
  for (const auto& c : set.entries)
    if (SameFolder(c.path, path)) return false;
  set.entries.insert(Candidate{path, GetFileVersion(path), priority});
  return true;
}

std::u16string& LibraryMessageSender::FindLibraryFolder(LibraryMessageSender& sender, std::u16string& out,
                                                        bool withFileName, const char* extraFolder) {
  std::u16string dataFolder;
  {
    StdMutexLock lock(&sender.loaderLock_);
    dataFolder = sender.dataFolder_;
  }
  if (!dataFolder.empty()) SetLibraryPathConfigFolder(dataFolder);
  CandidateSet set;
  set.fileName = sender.fileName_;
  set.libraryPath = GetProductLibraryPath();
  set.relative = !set.libraryPath.empty() && IsRelativePath(set.libraryPath);
  if (!set.libraryPath.empty()) {
    if (!set.relative) {
      AddCandidate(set, set.libraryPath, kPriorityLibraryPath);
    } else {
      std::u16string key = GetProductLibraryPathKey();
      if (!key.empty()) AddCandidate(set, Join(key, set.libraryPath), kPriorityLibraryPath);
    }
  }
  if (extraFolder && *extraFolder) AddCandidate(set, Utf8ToWideString(extraFolder), kPriorityExtraFolder);
  AddCandidate(set, ThisLibraryFolder(), kPriorityThisLibrary);
  AddCandidate(set, HostExecutableFolder(), kPriorityHost);
  // The last entry is the best one. With no candidate this library's own folder is returned, even
  // though the file was not found there, and the load is left to fail.
  out = set.entries.empty() ? ThisLibraryFolder() : ParentOf(set.entries.rbegin()->path);
  if (withFileName) out = Join(out, sender.fileName_);
  return out;
}

int LibraryMessageSender::EnsureLoaded() {
  if (IsBound()) return kRcSuccess;
  int status = status_.load();
  if (IsFinalStatus(status)) return status;
  StdMutexLock lock(&loaderLock_);
  // Checked again under the lock: another thread may have finished the load, or failed for good,
  // while this one waited.
  status = status_.load();
  if (IsFinalStatus(status)) return status;
  if (IsBound()) return kRcSuccess;
  std::u16string folder;
  FindLibraryFolder(*this, folder, false, nullptr);
  if (LoadFromFolder(folder)) return kRcSuccess;
  status = status_.load();
  // A missing folder or file leaves status_ at success, so the failure is reported here without
  // being stored, and the next message searches again.
  return status != kRcSuccess ? status : kRcLoadFailed;
}

bool LibraryMessageSender::LoadFromFolder(const std::u16string& folder) {
  StdMutexLock lock(&loaderLock_);
  QEL_LOG_DEBUG("Trying to load library %s from %s", Utf8(fileName_).c_str(), Utf8(folder).c_str());
  // loadedFolder_ is the folder really used. After a load from the alternate folder, a call with
  // the primary one therefore unloads and starts over.
  if (module_ && !loadedFolder_.empty() && SameFolder(loadedFolder_, folder)) return IsBound();
  Unload();
  if (!IsDirectory(folder)) {
    QEL_LOG_WARN("Library %s not found %s", Utf8(fileName_).c_str(), Utf8(folder).c_str());
    return false;
  }
  std::vector<std::u16string> folders;
  if (!alternateFolder_.empty() && !SameFolder(alternateFolder_, folder)) {
    std::u16string alternate = Join(alternateFolder_, fileName_);
    // A newer copy in the common folder is taken only with the maker's
    // valid signature.
    if (FileExists(alternate) &&
        GetFileVersion(alternate) > GetFileVersion(Join(folder, fileName_)) &&
        VerifyFileSignatureUtf8(alternate, false, nullptr))
      folders.push_back(alternateFolder_);
  }
  // Added last, so a newer alternate is tried first and this folder serves if that one does not
  // bind. With equal versions the alternate is not tried.
  folders.push_back(folder);

  for (const auto& f : folders) {
    // Finalises and frees what the previous round left behind before the members are filled again.
    Unload();
    std::u16string file = Join(f, fileName_);
    if (!FileExists(file)) continue;
    HMODULE module = LoadLibraryW(file.c_str());
    // Read straight after the load, before another call can overwrite it.
    DWORD loadError = GetLastError();
    BindExports(module);
    // Marks the handle as one to free. BindExports can also be given a module that a caller owns,
    // which FreeModule must leave loaded.
    loadedByThis_ = module != nullptr;
    bool bound = stagedProcessMessage_ != nullptr;
    if (bound) {
      QEL_LOG_DEBUG("%s load QEL SDK library from %s. %s", "Successfully", Utf8(file).c_str(), "");
    } else {
      // A module that loaded but lacks ProcessMessage is reported as a missing export, since the
      // load itself left no useful error.
      QEL_LOG_ERROR("%s load QEL SDK library from %s. %s", "Failed to", Utf8(file).c_str(),
                    FormatErrorText(module ? static_cast<DWORD>(ERROR_PROC_NOT_FOUND) : loadError).c_str());
    }
    loadedFolder_ = f;
    bool ran = false;
    int status = status_.load();
    try {
      // InitializeEx is preferred and Initialize is the fallback, so at most one of them runs.
      // This happens even when ProcessMessage is missing.
      if (initializeEx_) {
        status = initializeEx_(initText_.c_str());
        ran = true;
      } else if (initialize_) {
        status = initialize_();
        ran = true;
      }
    } catch (...) {
      // The library's own failure: treated as a refusal, never let through.
      QEL_LOG_ERROR("Library %s failed in its initialisation", Utf8(file).c_str());
      status = kRcInitRefused;
    }
    // Only a refusal stops a bound library. Another non-zero result is kept for GetStatus, and
    // messages are still sent.
    status_.store(status);
    // A module that bound is finalised at unload even without an
    // initialisation export; one that refused is never used again.
    initialized_ = (ran || bound) && status != kRcInitRefused;
    if (status == kRcInitRefused) {
      // Refused: never used and not finalised; the status is final.
      FreeModule(false);
      // A refusal also ends the loop, so the primary folder is not tried after an alternate that
      // refused.
      OnLibraryLoaded(nullptr);
      return false;
    }
    if (bound) {
      // Published only now, so no other thread reaches a library before its
      // initialisation has finished.
      SetFunctions(stagedProcessMessage_, stagedFreeMessage_);
      OnLibraryLoaded(module_);
      return true;
    }
  }
  // Nothing bound: no module is kept, so the next message searches and
  // loads afresh.
  Unload();
  return false;
}

void LibraryMessageSender::BindExports(HMODULE module) {
  StdMutexLock lock(&loaderLock_);
  module_ = module;
  if (IsBound() || !module) return;
  initialize_ = reinterpret_cast<InitializeFunction>(GetProcAddress(module, exportNames_[0].c_str()));
  initializeEx_ = reinterpret_cast<InitializeExFunction>(GetProcAddress(module, exportNames_[1].c_str()));
  finalize_ = reinterpret_cast<FinalizeFunction>(GetProcAddress(module, exportNames_[2].c_str()));
  auto pm = reinterpret_cast<ProcessMessageFunction>(GetProcAddress(module, exportNames_[3].c_str()));
  auto fm = reinterpret_cast<FreeMessageFunction>(GetProcAddress(module, exportNames_[4].c_str()));
  stagedProcessMessage_ = pm;
  // FreeMessage counts only together with ProcessMessage from the same module.
  stagedFreeMessage_ = pm ? fm : nullptr;
}

void LibraryMessageSender::FreeModule(bool finalize) {
  // The message functions are withdrawn first, so the library is no longer published when it is
  // finalised and freed.
  SetFunctions(nullptr, nullptr);
  bool owned = loadedByThis_;
  loadedByThis_ = false;
  if (owned && module_) {
    // Finalize runs only for a module loaded here that bound or was initialised and did not
    // refuse. An exception from it is logged, and the module is still freed.
    if (finalize && initialized_ && finalize_) {
      try {
        finalize_();
      } catch (...) {
        QEL_LOG_ERROR("Library %s failed in its finalisation", Utf8(fileName_).c_str());
      }
    }
    FreeLibrary(module_);
  }
  // These pointers lead into the freed module, so none may survive it.
  initialized_ = false;
  initialize_ = nullptr;
  initializeEx_ = nullptr;
  finalize_ = nullptr;
  stagedProcessMessage_ = nullptr;
  stagedFreeMessage_ = nullptr;
  module_ = nullptr;
  loadedFolder_.clear();
}

void LibraryMessageSender::Unload() {
  StdMutexLock lock(&loaderLock_);
  // Also a module that never bound: its handle is not kept past this.
  if (!module_ && !IsBound()) return;
  // status_ is left as it is: after a refusal EnsureLoaded keeps returning that code, while after
  // a normal unload the next message loads the library again.
  FreeModule(true);
}

}  // namespace Tessaron::QELDesktopSDK
