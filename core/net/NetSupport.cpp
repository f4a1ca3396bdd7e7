/*
 * Small helpers for the network code: a hex dump, the clock, the text of the last system error and
 * the search for the proxy library. They keep no state between calls. Failures show up in the
 * returned value and not as exceptions of their own.
 */
#include "core/net/NetSupport.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "core/runtime/FileUtils.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK::netsupport {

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
      // A short last row is padded so that its text column lines up. With 20 bytes, the second row
      // starts at 00000010 and shows four bytes and twelve blanks.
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
  // Read first, since the calls below may change the thread's last error.
  DWORD code = GetLastError();
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text),
                           0, nullptr);
  std::string msg;
  if (n && text) msg = WideToUtf8String(std::u16string(text, n));
  if (text) LocalFree(text);
  // Stands in when the system has no text: code 126 gives "Error code: 126 (0x7e) - The specified
  // module could not be found."
  if (msg.empty() && code == ERROR_MOD_NOT_FOUND) msg = "The specified module could not be found.";
  char head[64];
  std::snprintf(head, sizeof head, "Error code: %u (0x%x) - ", code, code);
  return head + msg;
}

std::u16string FindProxyLibraryFile(const std::u16string& windowsFileName) {
  // "X.dll" is "libX.so" on this platform.
  std::u16string fileName = windowsFileName;
  if (fileName.size() > 4 && fileName.compare(fileName.size() - 4, 4, u".dll") == 0)
    fileName = u"lib" + fileName.substr(0, fileName.size() - 4) + u".so";
  std::u16string common, module, host, file;
  GetCommonSdkBinFolder(common);
  std::u16string modulePath;
  GetKnownFolder(kFolderModulePath, modulePath, false);
  GetParentFolder(modulePath, module);
  GetKnownFolder(kFolderHostExeFolder, host, false);
  // The order is the priority: the first folder that has the file wins.
  for (const std::u16string& folder : {common, module, host}) {
    if (folder.empty()) continue;
    PathAppend(folder, file, fileName);
    if (FileExists(file)) return file;
  }
  // With no copy found, the path beside this module is returned anyway, so a result does not prove
  // that the file exists.
  PathAppend(module, file, fileName);
  return file;
}

}  // namespace Tessaron::QELDesktopSDK::netsupport
