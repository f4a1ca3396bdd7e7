/*
 * Reads a zip archive through minizip, with file callbacks that work on wide paths, and extracts
 * its entries to disk. minizip holds the current entry: GotoFirstFile and GotoNextFile move it,
 * and GetFileInfo and UnzipFile act on it. UnzipTo walks all entries this way and stops at the
 * first failure. Entry names are checked before they become paths, and sizes are limited both as
 * declared and as unpacked.
 */
#include "panels/CUnzipper.h"

#include <minizip/unzip.h>

#include <ctime>
#include <vector>

#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// minizip's file access over wide paths and 64-bit positions.
voidpf ZipOpen(voidpf, const void* filename, int mode) {
  // `filename` is the char16_t path that OpenZip hands to unzOpen2_64, passed through minizip as
  // an untyped pointer.
  if (!filename) return nullptr;
  const std::u16string path(static_cast<const char16_t*>(filename));
  DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    access = GENERIC_READ;  // "rb"
  } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
    access = GENERIC_READ | GENERIC_WRITE;  // "r+b"
  } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
    access = GENERIC_WRITE;  // "wb"
    disposition = CREATE_ALWAYS;
  }
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  // minizip takes null as a failed open, while CreateFileW reports failure with
  // INVALID_HANDLE_VALUE.
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

uLong ZipRead(voidpf, voidpf stream, void* buf, uLong size) {
  return static_cast<uLong>(FileRead(static_cast<HANDLE>(stream), buf, static_cast<std::int64_t>(size)));
}

uLong ZipWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  return static_cast<uLong>(FileWrite(static_cast<HANDLE>(stream), buf, static_cast<std::int64_t>(size)));
}

ZPOS64_T ZipTell(voidpf, voidpf stream) {
  LARGE_INTEGER zero{}, pos{};
  // All bits set is the failure value here, since the result type is unsigned.
  if (!SetFilePointerEx(static_cast<HANDLE>(stream), zero, &pos, FILE_CURRENT)) return static_cast<ZPOS64_T>(-1);
  return static_cast<ZPOS64_T>(pos.QuadPart);
}

long ZipSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  DWORD how = FILE_BEGIN;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) how = FILE_CURRENT;
  else if (origin == ZLIB_FILEFUNC_SEEK_END) how = FILE_END;
  return FileSeek(static_cast<HANDLE>(stream), static_cast<std::int64_t>(offset), how) ? 0 : -1;
}

int ZipClose(voidpf, voidpf stream) {
  HANDLE h = static_cast<HANDLE>(stream);
  FileClose(h);
  return 0;
}

// No separate error state is kept: a failure shows only in the result of the call that failed.
int ZipError(voidpf, voidpf) { return 0; }

std::int64_t EntryTime(const tm_unz& d) {
  struct tm t {};
  // minizip gives the full year and struct tm counts from 1900, so 2024 becomes 124. Months count
  // from 0 in both and pass unchanged.
  t.tm_year = static_cast<int>(d.tm_year) - 1900;
  t.tm_mon = static_cast<int>(d.tm_mon);
  t.tm_mday = static_cast<int>(d.tm_mday);
  t.tm_hour = static_cast<int>(d.tm_hour);
  t.tm_min = static_cast<int>(d.tm_min);
  t.tm_sec = static_cast<int>(d.tm_sec);
  // Zip times carry no daylight-saving flag, so it is marked as unknown.
  t.tm_isdst = -1;
  return ToTimeT(&t);
}

}  // namespace

// A failed open is not reported here; it shows when later calls return false or 0.
CUnzipper::CUnzipper(const std::u16string& zipPath) { OpenZip(zipPath); }

CUnzipper::~CUnzipper() { CloseZip(); }

bool CUnzipper::IsSafeEntryName(const std::u16string& name) {
  if (name.empty()) return false;
  if (name[0] == u'\\' || name[0] == u'/') return false;  // absolute
  if (name.find(u':') != std::u16string::npos) return false;  // a drive or a stream
  std::u16string part;
  // Runs one step past the end so that the last part is checked too. Only a whole part counts:
  // "a\..\b" is refused, "a..b" is accepted.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == u'\\' || name[i] == u'/') {
      if (part == u"..") return false;
      part.clear();
    } else {
      if (name[i] < 0x20) return false;
      part.push_back(name[i]);
    }
  }
  return true;
}

bool CUnzipper::OpenZip(const std::u16string& zipPath) {
  // An archive that is already open is closed first, even if the new path then turns out to be
  // unusable.
  CloseZip();
  if (zipPath.empty() || !FileExists(zipPath) || IsDirectory(zipPath)) return false;
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = &ZipOpen;
  funcs.zread_file = &ZipRead;
  funcs.zwrite_file = &ZipWrite;
  funcs.ztell64_file = &ZipTell;
  funcs.zseek64_file = &ZipSeek;
  funcs.zclose_file = &ZipClose;
  funcs.zerror_file = &ZipError;
  funcs.opaque = nullptr;
  archive_ = unzOpen2_64(zipPath.c_str(), &funcs);
  if (!archive_) return false;
  // Kept as the target for UnzipFile when it is called without a folder.
  GetParentFolder(zipPath, archiveFolder_);
  return true;
}

// False means either that nothing was open or that minizip reported an error on closing; the
// handle is dropped in both cases.
bool CUnzipper::CloseZip() {
  if (!archive_) return false;
  unzCloseCurrentFile(archive_);
  const bool ok = unzClose(archive_) == UNZ_OK;
  archive_ = nullptr;
  return ok;
}

std::uint64_t CUnzipper::GetFileCount() {
  if (!archive_) return 0;
  unz_global_info64 info{};
  if (unzGetGlobalInfo64(archive_, &info) != UNZ_OK) return 0;
  return info.number_entry;
}

bool CUnzipper::GotoFirstFile() { return archive_ && unzGoToFirstFile(archive_) == UNZ_OK; }

bool CUnzipper::GotoNextFile() { return archive_ && unzGoToNextFile(archive_) == UNZ_OK; }

bool CUnzipper::GetFileInfo(EntryInfo& info) {
  // Reset first, so a failed call leaves no values of an earlier entry behind.
  info = EntryInfo();
  if (!archive_) return false;
  unz_file_info64 raw{};
  // Zero-filled and passed one byte short, so a name that fills the buffer still ends in NUL;
  // longer names are cut at 1023 bytes.
  char name[1024] = {};
  char comment[256] = {};
  if (unzGetCurrentFileInfo64(archive_, &raw, name, sizeof(name) - 1, nullptr, 0, comment, sizeof(comment) - 1) !=
      UNZ_OK)
    return false;
  std::string n(name);
  // Separators become backslashes, and a trailing one marks a folder: "docs/img/" gives the name
  // "docs\img" with isFolder set.
  for (char& c : n)
    if (c == '/') c = '\\';
  if (!n.empty() && n.back() == '\\') {
    info.isFolder = true;
    n.pop_back();
  }
  info.name = Utf8ToWideString(n);
  // A name that is not UTF-8 converts to "", which no extraction accepts.
  info.comment = comment;
  info.version = static_cast<std::uint32_t>(raw.version);
  info.versionNeeded = static_cast<std::uint32_t>(raw.version_needed);
  info.flags = static_cast<std::uint32_t>(raw.flag);
  info.compressionMethod = static_cast<std::uint32_t>(raw.compression_method);
  info.date = EntryTime(raw.tmu_date);
  info.crc = static_cast<std::uint32_t>(raw.crc);
  info.compressedSize = raw.compressed_size;
  info.uncompressedSize = raw.uncompressed_size;
  info.internalAttributes = static_cast<std::uint32_t>(raw.internal_fa);
  info.externalAttributes = static_cast<std::uint32_t>(raw.external_fa);
  return true;
}

// Extracts the current entry. Folder entries and refused names return true without writing
// anything, so that UnzipTo goes on to the next entry; false means a real failure or a cancelled
// run.
bool CUnzipper::UnzipFile(const std::u16string* folder) {
  if (!archive_) return false;
  const std::u16string target = folder ? *folder : archiveFolder_;
  EntryInfo info;
  if (!GetFileInfo(info)) return false;
  if (info.isFolder) return true;
  if (!IsSafeEntryName(info.name)) {
    QEL_LOG_WARN("CUnzipper::UnzipFile: skipping entry outside the target folder: %s",
                 WideToUtf8String(info.name).c_str());
    return true;
  }
  // Tests the declared size before anything is opened or created; the loop below counts the real
  // bytes.
  if (info.uncompressedSize > kMaxEntryBytes) {
    QEL_LOG_ERROR("CUnzipper::UnzipFile: entry %s is too large (%llu bytes)", WideToUtf8String(info.name).c_str(),
                  static_cast<unsigned long long>(info.uncompressedSize));
    return false;
  }
  std::u16string path;
  PathAppend(target, path, info.name);
  if (unzOpenCurrentFile(archive_) != UNZ_OK) return false;

  std::vector<char> buffer(kBufferBytes);
  progress_.phase = 2;
  HANDLE out = nullptr;
  std::uint64_t written = 0;
  bool ok = true;
  for (;;) {
    // Gives the number of bytes unpacked, 0 at the end of the entry and a negative value on an
    // error.
    const int n = unzReadCurrentFile(archive_, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    if (written > kMaxEntryBytes) {  // the header understated the size
      ok = false;
      break;
    }
    // The file is created only once the first block has been unpacked. Folder entries create
    // nothing, so the parent folder is made here when needed.
    if (!out) {
      std::u16string parent;
      GetParentFolder(path, parent);
      if (!parent.empty()) CreateFolder(parent);
      out = OpenFile(path, "wb");
      if (!out) {
        ok = false;
        break;
      }
    }
    // A short write counts as a failure as well.
    if (FileWrite(out, buffer.data(), n) != n) {
      ok = false;
      break;
    }
    // Not reset per entry, so the callback sees a total that grows over several entries.
    progress_.bytesWritten += static_cast<std::uint64_t>(n);
    // A nonzero answer from the callback cancels the run and is handled like any other failure.
    if (progressCallback_ && progressCallback_(progress_) != 0) {
      ok = false;
      break;
    }
  }
  if (ok && !out) {  // an empty entry is still a file
    std::u16string parent;
    GetParentFolder(path, parent);
    if (!parent.empty()) CreateFolder(parent);
    out = OpenFile(path, "wb");
    ok = out != nullptr;
  }
  // Closed before the steps below, which work on the file by its path.
  if (out) FileClose(out);
  // A CRC mismatch shows here, at the end of the entry.
  if (unzCloseCurrentFile(archive_) != UNZ_OK) ok = false;
  if (!ok) {
    DeleteFileForced(path);
    return false;
  }
  // The test keeps a zero or negative time from turning into a huge unsigned value in the cast.
  if (info.date > 0) SetFileModificationTime(path, UnixSecondsToFileTime(static_cast<std::uint64_t>(info.date)));
  return true;
}

// An archive with no entries gives false. After a failure, the files of earlier entries stay on
// disk.
bool CUnzipper::UnzipTo(const std::u16string& folder) {
  if (!archive_ || GetFileCount() == 0 || !GotoFirstFile()) return false;
  do {
    if (!UnzipFile(&folder)) return false;
  } while (GotoNextFile());
  return true;
}

}  // namespace Tessaron::QELDesktopSDK
