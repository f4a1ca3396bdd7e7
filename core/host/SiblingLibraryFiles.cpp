#include "core/host/SiblingLibraryFiles.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/host/Exports.h"
#include "core/runtime/StringUtils.h"

// Interim: until the runtime's file and folder services are in, these go to
// std::filesystem directly.
namespace Tessaron::QELDesktopSDK::SiblingLibraryFiles {

namespace fs = std::filesystem;

namespace {
fs::path Native(const std::u16string& p) { return fs::path(qel_platform::ToNativePath(p.c_str())); }
std::u16string Wide(const fs::path& p) { return qel_platform::FromNativePath(p.string()); }
std::u16string ModuleFolder(HMODULE m) {
  WCHAR buf[4096];
  DWORD n = GetModuleFileNameW(m, buf, 4096);
  if (n == 0 || n >= 4096) return std::u16string();
  return ParentFolder(std::u16string(buf, n));
}
}  // namespace

bool FileExists(const std::u16string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(Native(path), ec);
}

bool IsDirectory(const std::u16string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(Native(path), ec);
}

std::uint64_t FileVersion(const std::u16string& path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return 0;
  std::string block(size, '\0');
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return 0;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &len) || !info ||
      len < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != VS_FFI_SIGNATURE)
    return 0;
  return (static_cast<std::uint64_t>(info->dwFileVersionMS) << 32) | info->dwFileVersionLS;
}

bool ReadTextFileUtf8(const std::u16string& path, std::string& out) {
  out.clear();
  std::ifstream in(Native(path), std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    out = bytes.substr(3);
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
             static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string w;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      w.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    out = WideToUtf8String(w);
  } else {
    out = bytes;
  }
  size_t zero = out.find('\0');
  if (zero != std::string::npos) out.resize(zero);
  return true;
}

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  return Wide(Native(folder) / Native(name).relative_path());
}

std::u16string Canonical(const std::u16string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path p = fs::absolute(Native(path), ec);
  if (ec) return path;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return qel_platform::FromNativePath(s);
}

bool IsRelative(const std::u16string& path) { return !path.empty() && Native(path).is_relative(); }

bool IsPathPrefix(const std::u16string& prefix, const std::u16string& path) {
  std::string a = Native(prefix).string(), b = Native(path).string();
  if (a.empty() || a.size() > b.size() || b.compare(0, a.size(), a) != 0) return false;
  return a.size() == b.size() || a.back() == '/' || b[a.size()] == '/';
}

bool SamePath(const std::u16string& a, const std::u16string& b) {
  std::string x = Native(a).string(), y = Native(b).string();
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char c, char d) {
           return std::tolower(static_cast<unsigned char>(c)) == std::tolower(static_cast<unsigned char>(d));
         });
}

std::u16string ParentFolder(const std::u16string& path) { return Wide(Native(path).parent_path()); }

std::u16string HostExecutableFolder() { return ModuleFolder(nullptr); }

std::u16string ThisLibraryFolder() { return ModuleFolder(qel_platform::ModuleFromAddress(reinterpret_cast<const void*>(&ModuleFolder))); }

std::u16string CommonSdkBinFolder() { return std::u16string(); }
std::u16string CommonLumarisBinFolder() { return std::u16string(); }
std::u16string SdkDataFolder() { return std::u16string(); }

std::string ErrorText(DWORD code) {
  WCHAR buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 512,
                           nullptr);
  if (n == 0) return "Error " + std::to_string(code);
  std::u16string w(buf, n);
  while (!w.empty() && (w.back() == u'\n' || w.back() == u'\r')) w.pop_back();
  return WideToUtf8String(w);
}

}  // namespace Tessaron::QELDesktopSDK::SiblingLibraryFiles
