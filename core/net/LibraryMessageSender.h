#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "core/net/MessageSender.h"
#include "core/runtime/ReturnCodes.h"
#include "core/runtime/StdMutex.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

// The platform's file name for a kit module named as on Windows:
// "X.dll" is "libX.so" here, "X.exe" is "X". The one place that maps them.
std::u16string PlatformModuleFileName(const std::u16string& windowsName);

// Sends messages to a sibling library that it finds, loads and initialises
// on the first message.
class LibraryMessageSender : public MessageSender {
 public:
  using InitializeFunction = int (*)();
  using InitializeExFunction = int (*)(const char*);
  using FinalizeFunction = int (*)();

  struct Candidate {
    std::u16string path;
    std::uint64_t version = 0;
    std::uint32_t priority = 0;
  };
  struct CandidateLess {
    bool operator()(const Candidate& a, const Candidate& b) const;
  };
  struct CandidateSet {
    std::set<Candidate, CandidateLess> entries;
    std::u16string fileName;
    bool relative = false;
    std::u16string libraryPath;  // the "slp.json" value, for relative lookups
  };

  // Candidate priorities.
  static constexpr std::uint32_t kPriorityLibraryPath = 100;
  static constexpr std::uint32_t kPriorityExtraFolder = 50;
  static constexpr std::uint32_t kPriorityThisLibrary = 1;
  static constexpr std::uint32_t kPriorityHost = 0;

  // `suffix` null: "_" and the file name's stem, without a leading "lib".
  LibraryMessageSender(const std::u16string& fileName, const char* suffix);
  ~LibraryMessageSender() override;

  virtual int Send(const std::string& method, const JsonValue& in, JsonValue& out);
  virtual void OnLibraryLoaded(HMODULE module) {}

  static std::u16string& FindLibraryFolder(LibraryMessageSender& sender, std::u16string& out, bool withFileName,
                                           const char* extraFolder);
  static bool AddCandidate(CandidateSet& set, const std::u16string& folder, std::uint32_t priority);

  int EnsureLoaded();
  bool LoadFromFolder(const std::u16string& folder);
  void BindExports(HMODULE module);
  void Unload();

  void SetAlternateFolder(const std::u16string& folder);
  void SetDataFolder(const std::u16string& folder);
  void SetInitText(const std::string& text);
  const std::u16string& GetFileName() const { return fileName_; }
  std::u16string GetLoadedFolder() const;
  int GetStatus() const { return status_.load(); }
  const std::string& ExportName(int index) const { return exportNames_[index]; }

  // A load that failed, a library that is not reachable or one that refused
  // to initialise is not tried again.
  static bool IsFinalStatus(int status) {
    return status == kRcLoadFailed || status == kRcNotReachable || status == kRcInitRefused;
  }

 protected:
  HMODULE GetModule() const { return module_; }

 private:
  void FreeModule(bool finalize);

  std::string exportNames_[5];  // Initialize, InitializeEx, Finalize, ProcessMessage, FreeMessage
  std::string initText_;
  std::u16string fileName_;
  std::u16string loadedFolder_;
  std::u16string alternateFolder_;
  std::u16string dataFolder_;
  HMODULE module_ = nullptr;
  bool loadedByThis_ = false;
  bool initialized_ = false;  // bound or initialised, and did not refuse: Finalize is owed
  InitializeFunction initialize_ = nullptr;
  InitializeExFunction initializeEx_ = nullptr;
  FinalizeFunction finalize_ = nullptr;
  ProcessMessageFunction stagedProcessMessage_ = nullptr;
  FreeMessageFunction stagedFreeMessage_ = nullptr;
  mutable StdMutex loaderLock_;
  std::atomic<int> status_{kRcSuccess};
};

}  // namespace Tessaron::QELDesktopSDK
