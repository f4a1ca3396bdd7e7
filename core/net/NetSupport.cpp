#include "core/net/NetSupport.h"

#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/runtime/StringUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK::netsupport {

namespace {

std::string Narrow(const std::u16string& p) { return WideToUtf8String(p); }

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

std::u16string FindProxyLibraryFile(const std::u16string& fileName) {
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
  std::error_code ec;
  std::filesystem::path p(Narrow(path));
  std::filesystem::create_directories(p, ec);
  return std::filesystem::is_directory(p, ec);
}

bool FileExists(const std::u16string& path) {
  std::FILE* f = std::fopen(Narrow(path).c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

bool DeleteFileForced(const std::u16string& path) { return std::remove(Narrow(path).c_str()) == 0; }

bool ReplaceFileAtomically(const std::u16string& from, const std::u16string& to) {
  return std::rename(Narrow(from).c_str(), Narrow(to).c_str()) == 0;
}

std::string ReadTextFileUtf8(const std::u16string& path) {
  std::FILE* f = std::fopen(Narrow(path).c_str(), "rb");
  if (!f) return std::string();
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  if (data.size() >= 3 && std::memcmp(data.data(), "\xEF\xBB\xBF", 3) == 0) data.erase(0, 3);
  size_t z = data.find('\0');
  if (z != std::string::npos) data.resize(z);
  return data;
}

std::FILE* OpenForWriting(const std::u16string& path) { return std::fopen(Narrow(path).c_str(), "wb"); }

}  // namespace Tessaron::QELDesktopSDK::netsupport
