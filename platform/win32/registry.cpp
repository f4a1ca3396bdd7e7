// File-backed registry, read side. One text file per hive under a folder
// (default $XDG_CONFIG_HOME/qel-registry, else ~/.config/qel-registry); each
// line is: key path TAB value name TAB type TAB data (UTF-8; REG_DWORD in
// decimal). Key paths and names compare without regard to ASCII case.
#include "platform/win32/registry.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/testsupport_registry.h"
#include "platform/win32/text.h"

namespace {

// What an opened handle stands for. It holds no folder, so a handle kept open across
// SetRegistryFolder reads from the new folder.
struct KeyRec {
  HKEY hive;
  std::string path;  // lower-case UTF-8, "\\" separated, no leading or trailing separator
};

// One instance for the process, guarded by m. Functions whose names end in Locked expect the
// caller to hold m and must not take it themselves, since std::mutex is not recursive.
struct RegState {
  std::mutex m;
  std::string folder;
  std::map<std::uintptr_t, KeyRec> keys;
  // Handle numbers go 0x30010, 0x30020 and so on. They are not reused after a close, so a stale
  // handle does not turn into a newer key.
  std::uintptr_t next = 0x30010;
};

// Allocated once and not deleted, so the state still exists while static destructors run at exit.
RegState& Reg() {
  static auto* r = new RegState();
  return *r;
}

// Converts in two passes: the first call measures, the second fills. The length is passed
// explicitly, so no terminator ends up in the result; a failed measurement gives an empty string.
std::string Utf8(const std::u16string& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(0, n)), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::u16string Utf16(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(std::max(0, n)), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Bytes of multi-byte UTF-8 characters lie outside A-Z and pass through unchanged.
std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Gives the form in which key paths are compared: "/Software\Qel\" becomes "software\qel".
// Repeated separators inside the path stay as they are.
std::string NormalizePath(const std::string& p) {
  std::string s = LowerAscii(p);
  for (auto& c : s)
    if (c == '/') c = '\\';
  while (!s.empty() && s.front() == '\\') s.erase(s.begin());
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

// Also serves as the test for a predefined hive: null means the handle has to be looked up in
// RegState::keys.
const char* HiveName(HKEY hive) {
  if (hive == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (hive == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (hive == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (hive == HKEY_USERS) return "HKEY_USERS";
  return nullptr;
}

// Worked out again at every load and save, so a changed folder applies at once. An empty variable
// counts as unset.
std::string FolderLocked() {
  if (!Reg().folder.empty()) return Reg().folder;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/qel-registry";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/qel-registry";
  return "/tmp/qel-registry";
}

// One line of a hive file. The data stays in its text form here; RegQueryValueExW turns it into
// bytes according to the type.
struct Entry {
  std::string key;  // as stored
  std::string name;
  DWORD type;
  std::string data;
};

// Reads the whole file at every call, with no cache, so changes on disk show up at the next query.
// A missing file gives an empty list.
std::vector<Entry> LoadLocked(HKEY hive) {
  std::vector<Entry> out;
  const char* name = HiveName(hive);
  if (!name) return out;
  std::ifstream in(FolderLocked() + "/" + name + ".reg");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '\t')) parts.push_back(part);
    if (parts.size() < 3) continue;
    // getline yields no empty piece after a final tab, so a value with empty data splits into
    // three parts; the fourth is put back here.
    if (parts.size() == 3) parts.emplace_back();
    out.push_back(Entry{parts[0], parts[1], static_cast<DWORD>(std::strtoul(parts[2].c_str(), nullptr, 10)), parts[3]});
  }
  return out;
}

// Replaces the whole file, so callers must pass the full list of the hive, not just the changed
// entries.
void SaveLocked(HKEY hive, const std::vector<Entry>& entries) {
  const char* name = HiveName(hive);
  if (!name) return;
  std::string folder = FolderLocked();
  ::mkdir(folder.c_str(), 0700);
  std::ofstream out(folder + "/" + name + ".reg", std::ios::trunc);
  for (auto& e : entries) out << e.key << '\t' << e.name << '\t' << e.type << '\t' << e.data << '\n';
}

// A predefined hive resolves to its root without having been opened. For an unknown or closed
// handle, out is left untouched.
bool ResolveLocked(HKEY key, KeyRec* out) {
  if (HiveName(key)) {
    *out = KeyRec{key, ""};
    return true;
  }
  auto it = Reg().keys.find(reinterpret_cast<std::uintptr_t>(key));
  if (it == Reg().keys.end()) return false;
  *out = it->second;
  return true;
}

// An empty side adds no separator, so opening an empty subkey gives the base key's own path.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\\" + b;
}

// Loads, changes and saves under one lock, so no other writer in the process can slip in between.
// An existing entry keeps its stored spelling of key and name.
void SetValue(HKEY hive, const std::u16string& key, const std::u16string& name, DWORD type, const std::string& data) {
  std::lock_guard<std::mutex> lock(Reg().m);
  auto entries = LoadLocked(hive);
  const std::string k = NormalizePath(Utf8(key)), n = LowerAscii(Utf8(name));
  for (auto& e : entries) {
    if (NormalizePath(e.key) == k && LowerAscii(e.name) == n) {
      e.type = type;
      e.data = data;
      SaveLocked(hive, entries);
      return;
    }
  }
  entries.push_back(Entry{Utf8(key), Utf8(name), type, data});
  SaveLocked(hive, entries);
}

}  // namespace

// Keys have no records of their own: one exists when a value is stored in it or somewhere below
// it.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::mutex> lock(Reg().m);
  KeyRec base;
  if (!ResolveLocked(key, &base)) return ERROR_INVALID_HANDLE;
  std::string path = Join(base.path, NormalizePath(Utf8(subKey ? std::u16string(subKey) : u"")));
  // An empty path is the hive root, which opens even when the hive has no file.
  bool exists = path.empty();
  for (auto& e : LoadLocked(base.hive)) {
    std::string k = NormalizePath(e.key);
    // The added separator keeps "software\qel" from matching "software\qelx"; rfind from position
    // 0 tests the prefix alone.
    if (k == path || k.rfind(path + "\\", 0) == 0) {
      exists = true;
      break;
    }
  }
  if (!exists) return ERROR_FILE_NOT_FOUND;
  auto id = Reg().next;
  Reg().next += 0x10;
  Reg().keys[id] = KeyRec{base.hive, path};
  *result = reinterpret_cast<HKEY>(id);
  return ERROR_SUCCESS;
}

// A null name asks for the value whose name is empty. With data null and size given, the call just
// reports the size needed.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(Reg().m);
  KeyRec rec;
  if (!ResolveLocked(key, &rec)) return ERROR_INVALID_HANDLE;
  const std::string n = LowerAscii(Utf8(valueName ? std::u16string(valueName) : u""));
  for (auto& e : LoadLocked(rec.hive)) {
    if (NormalizePath(e.key) != rec.path || LowerAscii(e.name) != n) continue;
    std::string bytes;
    if (e.type == REG_DWORD) {
      DWORD v = static_cast<DWORD>(std::strtoul(e.data.c_str(), nullptr, 10));
      bytes.assign(reinterpret_cast<const char*>(&v), sizeof(v));
    } else if (e.type == REG_SZ || e.type == REG_EXPAND_SZ) {
      std::u16string w = Utf16(e.data);
      // The terminator counts towards the size: six characters take 7 * 2 = 14 bytes.
      w.push_back(u'\0');
      bytes.assign(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(char16_t));
    } else {
      bytes = e.data;
    }
    // Set before the size check, so the caller learns the type even with ERROR_MORE_DATA.
    if (type) *type = e.type;
    const DWORD needed = static_cast<DWORD>(bytes.size());
    if (!size) return ERROR_SUCCESS;
    if (data && *size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (data) std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

// Hive constants are not in the table, so closing one does nothing and succeeds.
LSTATUS RegCloseKey(HKEY key) {
  if (HiveName(key)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(Reg().m);
  return Reg().keys.erase(reinterpret_cast<std::uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace qeltest::platform {

// An empty folder brings back the default lookup in FolderLocked.
void SetRegistryFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(Reg().m);
  Reg().folder = folder;
}

// Stored as decimal text, which RegQueryValueExW parses back into a DWORD.
void SetRegistryDword(HKEY hive, const std::u16string& key, const std::u16string& name, DWORD value) {
  SetValue(hive, key, name, REG_DWORD, std::to_string(value));
}

void SetRegistryString(HKEY hive, const std::u16string& key, const std::u16string& name, const std::u16string& value) {
  SetValue(hive, key, name, REG_SZ, Utf8(value));
}

// Removing the last value at or below a key makes the key itself stop existing for RegOpenKeyExW.
void DeleteRegistryValue(HKEY hive, const std::u16string& key, const std::u16string& name) {
  std::lock_guard<std::mutex> lock(Reg().m);
  auto entries = LoadLocked(hive);
  const std::string k = NormalizePath(Utf8(key)), n = LowerAscii(Utf8(name));
  std::vector<Entry> kept;
  for (auto& e : entries)
    if (!(NormalizePath(e.key) == k && LowerAscii(e.name) == n)) kept.push_back(e);
  SaveLocked(hive, kept);
}

}  // namespace qeltest::platform
