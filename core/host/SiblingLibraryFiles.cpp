/*
 * Wraps the Win32 calls for files, versions, paths and known folders in small functions that
 * report failure through their return value. The folder lookups take a path from the system and
 * shape it with ParentFolder or Join, and SamePath compares what Canonical returns. Nothing is
 * cached, so each call sees the current state of the disk and no order of calls is needed.
 */
#include "core/host/SiblingLibraryFiles.h"

#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK::SiblingLibraryFiles {

namespace {

// Larger files are not library-path files.
constexpr LONGLONG kMaxTextFileBytes = 16 * 1024 * 1024;

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// Folds A to Z only, so SamePath treats accented letters that differ in case as different.
char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string ModuleFolder(HMODULE m) {
  std::u16string buf(32768, u'\0');
  DWORD n = GetModuleFileNameW(m, buf.data(), static_cast<DWORD>(buf.size()));
  // A result that fills the buffer means the path was cut short, which is treated as a failure.
  if (n == 0 || n >= buf.size()) return std::u16string();
  buf.resize(n);
  return ParentFolder(buf);
}

std::u16string KnownFolder(REFKNOWNFOLDERID id, const char16_t* tail) {
  LPWSTR path = nullptr;
  std::u16string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) out = Join(path, tail);
  // Runs on failure too: the shell requires the pointer to be freed either way, and freeing null
  // does nothing.
  CoTaskMemFree(path);
  return out;
}

}  // namespace

bool FileExists(const std::u16string& path) {
  if (path.empty()) return false;
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsDirectory(const std::u16string& path) {
  if (path.empty()) return false;
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::uint64_t FileVersion(const std::u16string& path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return 0;
  std::string block(size, '\0');
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return 0;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  // `info` points into `block`, so it is valid only as long as the block lives.
  if (!VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &len) || !info ||
      len < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != VS_FFI_SIGNATURE)
    return 0;
  return (static_cast<std::uint64_t>(info->dwFileVersionMS) << 32) | info->dwFileVersionLS;
}

// Accepts UTF-8 with or without a byte order mark and little-endian UTF-16 with one. On failure
// `out` is left empty.
bool ReadTextFileUtf8(const std::u16string& path, std::string& out) {
  out.clear();
  // Full sharing lets the read succeed while another process has the file open for writing or
  // deletion.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  LARGE_INTEGER size{};
  // The limit also keeps the size within the DWORD that ReadFile takes.
  bool ok = GetFileSizeEx(h, &size) && size.QuadPart >= 0 && size.QuadPart <= kMaxTextFileBytes;
  std::string bytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    ok = bytes.empty() || ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    // The file may have shrunk since its size was taken, so only the bytes actually read are kept.
    bytes.resize(ok ? read : 0);
  }
  CloseHandle(h);
  if (!ok) return false;
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    out = bytes.substr(3);
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
             static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string w;
    // Low byte first: 41 00 gives u'A'. An odd last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      w.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    out = WideToUtf8String(w);
  } else {
    out = bytes;
  }
  // The text ends at the first NUL, whatever follows it.
  size_t zero = out.find('\0');
  if (zero != std::string::npos) out.resize(zero);
  return true;
}

// Leading separators of `name` are dropped, so "C:/a" and "/x" give "C:/a/x" instead of a doubled
// separator. With an empty folder the name comes back unchanged.
std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return name;
  size_t start = 0;
  while (start < name.size() && IsSeparator(name[start])) ++start;
  if (start == name.size()) return folder;
  std::u16string out = folder;
  if (!IsSeparator(out.back())) out.push_back(u'/');
  return out + name.substr(start);
}

// The path need not exist. Trailing separators go, so "C:/a/" and "C:/a" give the same result; if
// the call fails, the input is returned as it was.
std::u16string Canonical(const std::u16string& path) {
  if (path.empty()) return path;
  std::u16string buf(32768, u'\0');
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return path;
  buf.resize(n);
  while (buf.size() > 1 && IsSeparator(buf.back())) buf.pop_back();
  return buf;
}

bool IsRelative(const std::u16string& path) { return !path.empty() && PathIsRelativeW(path.c_str()); }

bool IsPathPrefix(const std::u16string& prefix, const std::u16string& path) {
  return !prefix.empty() && !path.empty() && PathIsPrefixW(prefix.c_str(), path.c_str());
}

bool SamePath(const std::u16string& a, const std::u16string& b) {
  std::u16string x = Canonical(a), y = Canonical(b);
  // Equal lengths also make indexing `y` by x's positions valid below.
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    char16_t c = LowerAscii(x[i]), d = LowerAscii(y[i]);
    if (c != d && !(IsSeparator(c) && IsSeparator(d))) return false;
  }
  return true;
}

// "C:/a/b/" gives "C:/a", "/x" gives "/", and a bare name gives an empty string.
std::u16string ParentFolder(const std::u16string& path) {
  size_t end = path.size();
  while (end > 1 && IsSeparator(path[end - 1])) --end;
  // The test for zero keeps `end - 1` from wrapping round on an empty path.
  size_t sep = path.find_last_of(u"/\\", end == 0 ? 0 : end - 1);
  if (sep == std::u16string::npos) return std::u16string();
  return sep == 0 ? path.substr(0, 1) : path.substr(0, sep);
}

// A null module stands for the executable of the process.
std::u16string HostExecutableFolder() { return ModuleFolder(nullptr); }

std::u16string ThisLibraryFolder() {
  // The address of a function in this library identifies the module that contains it, whatever its
  // file is called.
  return ModuleFolder(qel_platform::ModuleFromAddress(reinterpret_cast<const void*>(&ModuleFolder)));
}

std::u16string CommonSdkBinFolder() { return KnownFolder(FOLDERID_ProgramFilesCommon, u"Tessaron/QelDesktopSDK/bin"); }

std::u16string CommonLumarisBinFolder() {
  return KnownFolder(FOLDERID_ProgramFilesCommon, u"Tessaron/QelLumarisClient/bin");
}

std::u16string SdkDataFolder() { return KnownFolder(FOLDERID_RoamingAppData, u"Tessaron/QELSDK"); }

std::string ErrorText(DWORD code) {
  WCHAR buf[512];
  // No arguments are supplied, so placeholders in the system's text must be left unexpanded.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 512,
                           nullptr);
  if (n == 0) return "Error " + std::to_string(code);
  std::u16string w(buf, n);
  while (!w.empty() && (w.back() == u'\n' || w.back() == u'\r')) w.pop_back();
  return WideToUtf8String(w);
}

}  // namespace Tessaron::QELDesktopSDK::SiblingLibraryFiles
