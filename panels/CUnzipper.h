#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Tessaron::QELDesktopSDK {

// Reads a ZIP archive through minizip and extracts its entries. One object
// serves one extraction on one thread; nothing throws out of it.
class CUnzipper {
 public:
  // Entries larger than this are refused whole rather than cut short.
  static constexpr std::uint64_t kMaxEntryBytes = 16u * 1024 * 1024;
  static constexpr std::size_t kBufferBytes = 4u * 1024 * 1024;

  struct Progress {
    std::int32_t phase = 0;
    std::uint64_t bytesWritten = 0;
  };
  // A non-zero answer stops the extraction.
  using ProgressCallback = std::function<int(const Progress&)>;

  struct EntryInfo {
    std::u16string name;  // separators as "\"
    std::string comment;
    std::uint32_t version = 0;
    std::uint32_t versionNeeded = 0;
    std::uint32_t flags = 0;
    std::uint32_t compressionMethod = 0;
    std::int64_t date = 0;  // seconds since 1970, from the entry's local time
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;
    bool isFolder = false;
  };

  CUnzipper() = default;
  explicit CUnzipper(const std::u16string& zipPath);
  virtual ~CUnzipper();
  CUnzipper(const CUnzipper&) = delete;
  CUnzipper& operator=(const CUnzipper&) = delete;

  // False when the file is missing, a folder or not an archive.
  bool OpenZip(const std::u16string& zipPath);
  // True when an open archive closed cleanly.
  bool CloseZip();
  // 0 when closed or unreadable.
  std::uint64_t GetFileCount();
  bool GotoFirstFile();
  bool GotoNextFile();  // false at the end
  bool GetFileInfo(EntryInfo& info);
  // Extracts the current entry below `folder` (null: the archive's folder).
  // A folder entry, or one whose name would leave the folder (absolute,
  // "..", a drive), is skipped with true; one larger than kMaxEntryBytes
  // gives false and leaves no file.
  bool UnzipFile(const std::u16string* folder);
  // Every entry in archive order; false at the first failure.
  bool UnzipTo(const std::u16string& folder);

  void SetProgressCallback(ProgressCallback callback) { progressCallback_ = std::move(callback); }

  // Whether an entry name stays inside the folder it is extracted to.
  static bool IsSafeEntryName(const std::u16string& name);

 private:
  void* archive_ = nullptr;  // minizip's handle
  Progress progress_;
  ProgressCallback progressCallback_ = [](const Progress&) { return 0; };
  std::u16string archiveFolder_;
};

}  // namespace Tessaron::QELDesktopSDK
