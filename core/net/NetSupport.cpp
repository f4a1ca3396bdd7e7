#include "core/net/NetSupport.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "core/runtime/StringUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK::netsupport {

namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

std::string HexDump(const void* bytes, size_t count) {
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  std::string out;
  char buf[32];
  for (size_t off = 0; off < count; off += 16) {
    std::snprintf(buf, sizeof buf, "%08llX  ", static_cast<unsigned long long>(off));
    out += buf;
    for (size_t i = 0; i < 16; ++i) {
      if (i % 4 == 0) out += ' ';
      if (i == 8) out += ' ';
      if (off + i < count) {
        std::snprintf(buf, sizeof buf, "%02X", b[off + i]);
        out += buf;
      } else {
        out += "  ";
      }
    }
    out += "   ";
    for (size_t i = 0; i < 16 && off + i < count; ++i) {
      if (i == 8) out += ' ';
      unsigned char c = b[off + i];
      out += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
    }
    out += "\r\n";
  }
  return out;
}

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string LastErrorText() {
  DWORD code = GetLastError();
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text),
                           0, nullptr);
  std::string msg;
  if (n && text) msg = WideToUtf8String(std::u16string(text, n));
  if (text) LocalFree(text);
  if (msg.empty() && code == ERROR_MOD_NOT_FOUND) msg = "The specified module could not be found.";
  char head[64];
  std::snprintf(head, sizeof head, "Error code: %u (0x%x) - ", code, code);
  return head + msg;
}

std::int64_t ProxyCacheTimeSeconds() { return 10; }

std::u16string OwnModuleFolder() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&OwnModuleFolder), &self))
    return std::u16string();
  std::vector<WCHAR> buf(4096);
  DWORD n = GetModuleFileNameW(self, buf.data(), static_cast<DWORD>(buf.size()));
  return GetParentFolder(std::u16string(buf.data(), n));
}

bool IsRelativePath(const std::u16string& path) {
  if (path.empty()) return true;
  if (IsSep(path[0])) return false;
  return !(path.size() >= 2 && path[1] == u':');
}

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return name;
  if (IsSep(folder.back())) return folder + name;
  return folder + u"/" + name;
}

namespace {

std::u16string CommonSdkBinFolder() {
  LPWSTR common = nullptr;
  std::u16string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &common)) && common)
    folder = JoinPath(std::u16string(common), u"Tessaron/QelDesktopSDK/bin");
  if (common) CoTaskMemFree(common);
  return folder;
}

std::u16string HostFolder() {
  std::vector<WCHAR> buf(4096);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return GetParentFolder(std::u16string(buf.data(), n));
}

}  // namespace

std::u16string FindProxyLibraryFile(const std::u16string& fileName) {
  for (const std::u16string& folder : {CommonSdkBinFolder(), OwnModuleFolder(), HostFolder()}) {
    if (folder.empty()) continue;
    std::u16string file = JoinPath(folder, fileName);
    if (FileExists(file)) return file;
  }
  return JoinPath(OwnModuleFolder(), fileName);
}

std::u16string ReplaceExtension(const std::u16string& path, const std::u16string& ext) {
  size_t sep = path.find_last_of(u"\\/");
  size_t dot = path.rfind(u'.');
  if (dot == std::u16string::npos || (sep != std::u16string::npos && dot < sep)) return path + ext;
  return path.substr(0, dot) + ext;
}

std::u16string GetParentFolder(const std::u16string& path) {
  size_t sep = path.find_last_of(u"\\/");
  if (sep == std::u16string::npos) return std::u16string();
  return path.substr(0, sep == 0 ? 1 : sep);
}

bool CreateFolder(const std::u16string& path) {
  if (path.empty()) return false;
  int rc = SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
  if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS) return false;
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FileExists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool DeleteFileForced(const std::u16string& path) {
  if (DeleteFileW(path.c_str())) return true;
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(path.c_str()) != FALSE;
}

bool ReplaceFileAtomically(const std::u16string& from, const std::u16string& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

std::string ReadTextFileUtf8(const std::u16string& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::string();
  std::string data;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  CloseHandle(h);
  if (data.size() >= 3 && std::memcmp(data.data(), "\xEF\xBB\xBF", 3) == 0) data.erase(0, 3);
  size_t z = data.find('\0');
  if (z != std::string::npos) data.resize(z);
  return data;
}

HANDLE OpenForWriting(const std::u16string& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool WriteAll(HANDLE file, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    size -= written;
  }
  return true;
}

}  // namespace Tessaron::QELDesktopSDK::netsupport
