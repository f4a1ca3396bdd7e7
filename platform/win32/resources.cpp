/*
 * Finds numbered or named resources in the ".qelrsrc" section of an ELF module and serves them
 * through the Win32 resource and version calls. A lookup parses the type and name into keys,
 * locates the section, then walks its blocks for a matching entry. For a module opened as data the
 * section lies in a private mapping, listed in a table under a mutex; for a loaded module it lies
 * at the load address. Resource handles point straight into that memory, so they end with the
 * module. The version calls map the file just long enough to copy the block out.
 */
#include "platform/win32/resources.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/files.h"
#include "platform/win32/module.h"
#include "platform/win32/text.h"

// Layout of the table that qel_add_resources links into the ".qelrsrc"
// section: one or more blocks, each "QELRSRC1", a count, the block size,
// then `count` entries. Offsets are relative to their own entry, so a block
// reads the same from the mapped module and from the file on disk.
namespace {

// Comparisons cover sizeof(kSection), terminator included, so a longer name such as ".qelrsrc2"
// does not match.
constexpr char kSection[] = ".qelrsrc";
constexpr char kMagic[8] = {'Q', 'E', 'L', 'R', 'S', 'R', 'C', '1'};

// Read in place from the table, 24 bytes per entry, so field order and widths must match what the
// build writes. The three offsets count from the start of the entry itself.
struct RawEntry {
  std::uint32_t typeId;
  std::uint32_t typeNameOff;  // 0: integer type
  std::uint32_t id;
  std::uint32_t idNameOff;  // 0: integer id
  std::uint32_t dataOff;
  std::uint32_t dataSize;
};

// A view that owns nothing; it is valid as long as the module or mapping behind it.
struct Span {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// A resource key as the caller gave it: a number, or an upper-cased name.
struct Key {
  bool isName = false;
  std::uint32_t number = 0;
  std::string name;
};

// Accepts a number packed into the pointer, a "#109" string meaning number 109, or a name. Returns
// false for a name with non-ASCII characters.
bool ParseKey(LPCWSTR w, Key* out) {
  if (IS_INTRESOURCE(w)) {
    out->number = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(w));
    return true;
  }
  std::u16string s(w);
  if (s.size() > 1 && s[0] == u'#') {
    std::uint32_t n = 0;
    bool digits = true;
    for (size_t i = 1; i < s.size() && digits; ++i) {
      digits = s[i] >= u'0' && s[i] <= u'9';
      // For "#23", n goes 0, 2, 23. It may wrap on a long string, but the length check below then
      // discards it.
      n = n * 10 + (s[i] - u'0');
    }
    // Six characters are "#" and at most five digits; anything longer is treated as a name.
    if (digits && s.size() <= 6) {
      out->number = n;
      return true;
    }
  }
  out->isName = true;
  for (char16_t c : s) {
    if (c >= 0x80) return false;  // names in the table are ASCII
    char a = static_cast<char>(c);
    // The table's own names are compared as stored, so they have to be upper-case to be found.
    out->name.push_back(a >= 'a' && a <= 'z' ? static_cast<char>(a - 32) : a);
  }
  return true;
}

// A numeric key matches just the entries without a name, and a name key those with one. room is
// the distance from the entry to the end of its block; a name with no terminator inside it does
// not match.
bool Matches(const RawEntry* e, std::size_t room, std::uint32_t number, std::uint32_t nameOff, const Key& key) {
  if (!key.isName) return nameOff == 0 && number == key.number;
  if (nameOff == 0 || nameOff >= room) return false;
  const char* n = reinterpret_cast<const char*>(e) + nameOff;
  std::size_t len = strnlen(n, room - nameOff);
  return len < room - nameOff && key.name == std::string(n, len);
}

// `typeSeen`, when given, tells whether any entry had the type (Windows
// tells a missing type from a missing name).
const RawEntry* FindInSection(Span section, const Key& type, const Key& name, bool* typeSeen = nullptr) {
  // pos moves from block to block, since the section can hold several tables one after another.
  std::size_t pos = 0;
  // A block header takes 16 bytes: 8 of magic, then the count and the block size at 4 each.
  while (pos + 16 <= section.size) {
    const std::uint8_t* block = section.data + pos;
    if (std::memcmp(block, kMagic, 8) != 0) {
      pos += 8;  // alignment between blocks
      continue;
    }
    std::uint32_t count, total;
    std::memcpy(&count, block + 8, 4);
    std::memcpy(&total, block + 12, 4);
    // The size is checked against the section first, then the entries against the size; two
    // entries need 16 + 2 * 24 = 64 bytes. The count is widened to 64 bits so the product cannot
    // wrap. A bad header ends the search, as there is no trusted size to step over.
    if (total < 16 || total > section.size - pos || 16 + std::uint64_t(count) * sizeof(RawEntry) > total) return nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto* e = reinterpret_cast<const RawEntry*>(block + 16 + i * sizeof(RawEntry));
      std::size_t room = total - (16 + i * sizeof(RawEntry));  // bytes from the entry to the block's end
      // Written as a subtraction because dataOff + dataSize could wrap in 32 bits. An entry that
      // fails is skipped and the rest are still searched.
      if (e->dataOff > room || e->dataSize > room - e->dataOff) continue;
      if (!Matches(e, room, e->typeId, e->typeNameOff, type)) continue;
      // Set before the name is compared, so it stays true when the type exists but the name does
      // not.
      if (typeSeen) *typeSeen = true;
      if (Matches(e, room, e->id, e->idNameOff, name)) return e;
    }
    // Rounds up to the next multiple of 8: a block of 100 bytes moves pos by 104.
    pos += (total + 7) & ~std::size_t(7);
  }
  return nullptr;
}

// The section's file offset, address and size, from the ELF section headers
// at the start of `file` (whole file bytes, or a reader for the headers).
struct SectionInfo {
  // offset locates the section in the file's bytes, addr in a loaded module once the load bias is
  // added.
  std::uint64_t offset = 0, addr = 0, size = 0;
};

template <typename ReadAt>
bool FindSectionHeader(ReadAt readAt, std::uint64_t fileSize, SectionInfo* out) {
  // readAt copies n bytes from a file offset and returns false if it can't, which lets one parser
  // serve both mapped files and open descriptors. Just 64-bit ELF with section headers of the
  // expected size is accepted.
  Elf64_Ehdr eh;
  if (!readAt(0, &eh, sizeof(eh)) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
      eh.e_shstrndx >= eh.e_shnum)
    return false;
  auto shdr = [&](unsigned i, Elf64_Shdr* s) { return readAt(eh.e_shoff + std::uint64_t(i) * sizeof(Elf64_Shdr), s, sizeof(*s)); };
  Elf64_Shdr strtab;
  if (!shdr(eh.e_shstrndx, &strtab)) return false;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr s;
    if (!shdr(i, &s)) return false;
    char name[sizeof(kSection)] = {0};
    // A name that cannot be read in full skips this section instead of ending the search.
    if (s.sh_name >= strtab.sh_size || !readAt(strtab.sh_offset + s.sh_name, name, sizeof(name))) continue;
    if (std::memcmp(name, kSection, sizeof(kSection)) != 0) continue;
    // SHT_NOBITS sections have no bytes in the file. The offset is tested first so that the
    // subtraction cannot go below zero.
    if (s.sh_type == SHT_NOBITS || s.sh_offset > fileSize || s.sh_size > fileSize - s.sh_offset) return false;
    out->offset = s.sh_offset;
    out->addr = s.sh_addr;
    out->size = s.sh_size;
    return true;
  }
  return false;
}

// The lambda compares n with what is left after off, so a huge offset cannot wrap past the check.
bool FindSectionInMemory(Span file, SectionInfo* out) {
  auto readAt = [&](std::uint64_t off, void* dst, std::size_t n) {
    if (off > file.size || n > file.size - off) return false;
    std::memcpy(dst, file.data + off, n);
    return true;
  };
  return FindSectionHeader(readAt, file.size, out);
}

// Reads just the headers with pread, without mapping the file; a short read counts as failure.
bool FindSectionInFile(const std::string& path, SectionInfo* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto readAt = [&](std::uint64_t off, void* dst, std::size_t n) {
      return ::pread(fd, dst, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
    };
    ok = FindSectionHeader(readAt, static_cast<std::uint64_t>(st.st_size), out);
  }
  ::close(fd);
  return ok;
}

// A file mapped read-only.
struct Mapping {
  // There is no destructor: whoever calls MapFile must munmap the data or register it in
  // DataFiles.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Sets the last error when it fails.
bool MapFile(LPCWSTR file, Mapping* out) {
  const std::string path = qel_platform::ToNativePath(file);
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(qel_platform::Win32ErrorFromErrno(errno));
    return false;
  }
  struct stat st {};
  // The size check guarantees a full ELF header for the callers that read the first bytes. st
  // starts zeroed, so a failed fstat ends in ERROR_BAD_EXE_FORMAT, not in the directory case.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    ::close(fd);
    SetLastError(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT);
    return false;
  }
  // The mapping outlives the descriptor, which can be closed right away.
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  out->data = static_cast<const std::uint8_t*>(p);
  out->size = static_cast<size_t>(st.st_size);
  return true;
}

std::mutex& DataFilesMutex() {
  static auto* m = new std::mutex();
  return *m;
}
// Maps the base address of each open data file to its size, needed for bounds checks and munmap.
// Access it with DataFilesMutex held.
std::map<const std::uint8_t*, std::size_t>& DataFiles() {
  static auto* m = new std::map<const std::uint8_t*, std::size_t>();
  return *m;
}

// The mapping behind a data-file module; `forget` drops it from the table.
bool LookupDataFile(HMODULE module, bool forget, const std::uint8_t** base, std::size_t* size) {
  *base = reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(module) & ~std::uintptr_t(3));
  std::lock_guard<std::mutex> lock(DataFilesMutex());
  auto it = DataFiles().find(*base);
  if (it == DataFiles().end()) return false;
  *size = it->second;
  // Found and erased under one lock, so when two threads free the same module just one gets true
  // and unmaps it.
  if (forget) DataFiles().erase(it);
  return true;
}

// Carries the address into the dl_iterate_phdr callback and the load bias and file name back out.
struct PhdrSearch {
  std::uintptr_t address = 0;
  std::uintptr_t bias = 0;
  std::string name;
  bool found = false;
};

// The resource section of a module: for a data-file module inside its
// mapping; for a loaded module at its load address.
bool ModuleSection(HMODULE module, Span* out) {
  // A null module means the main program, as in Windows.
  if (!module) module = GetModuleHandleW(nullptr);
  if (!module) return false;
  // A data file is mapped byte for byte, so the section sits at its file offset and not at its
  // address.
  if (qel_platform::IsDataFileModule(module)) {
    const std::uint8_t* base = nullptr;
    std::size_t size = 0;
    if (!LookupDataFile(module, false, &base, &size)) return false;
    SectionInfo s;
    if (!FindSectionInMemory(Span{base, size}, &s)) return false;
    *out = Span{base + s.offset, static_cast<std::size_t>(s.size)};
    return true;
  }
  PhdrSearch search;
  search.address = reinterpret_cast<std::uintptr_t>(module);
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<PhdrSearch*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          // Segments are mapped from a page boundary, so a start of 0x1234 is rounded down to
          // 0x1000; a handle at the page start still matches.
          std::uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~std::uintptr_t(0xFFF);
          if (s->address >= start && s->address < info->dlpi_addr + ph.p_vaddr + ph.p_memsz) {
            s->bias = info->dlpi_addr;
            s->name = info->dlpi_name ? info->dlpi_name : "";
            s->found = true;
            // A nonzero return stops the iteration.
            return 1;
          }
        }
        return 0;
      },
      &search);
  if (!search.found) return false;
  // The main program is listed with an empty name; this path opens its file.
  if (search.name.empty()) search.name = "/proc/self/exe";
  SectionInfo s;
  // Section headers need not be in memory, so they are read from the file. Address 0 marks a
  // section that is not loaded.
  if (!FindSectionInFile(search.name, &s) || s.addr == 0) return false;
  *out = Span{reinterpret_cast<const std::uint8_t*>(search.bias + s.addr), static_cast<std::size_t>(s.size)};
  return true;
}

}  // namespace

namespace qel_platform {

HMODULE LoadDataFileModule(LPCWSTR path) {
  Mapping m;
  if (!MapFile(path, &m)) return nullptr;
  if (std::memcmp(m.data, ELFMAG, SELFMAG) != 0) {
    ::munmap(const_cast<std::uint8_t*>(m.data), m.size);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(DataFilesMutex());
    DataFiles()[m.data] = m.size;
  }
  SetLastError(ERROR_SUCCESS);
  // mmap returns page-aligned addresses, so the low bit is free to mark a data file: 0x7000
  // becomes 0x7001. IsDataFileModule tests the mark and LookupDataFile masks it off.
  return reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(m.data) | 1);
}

// Pointers from LoadResource for this module become invalid here. A second call for the same
// handle finds no entry and returns false.
bool FreeDataFileModule(HMODULE module) {
  const std::uint8_t* base = nullptr;
  std::size_t size = 0;
  if (!LookupDataFile(module, true, &base, &size)) return false;
  ::munmap(const_cast<std::uint8_t*>(base), size);
  return true;
}

}  // namespace qel_platform

// The handle returned is the address of the table entry, so nothing is allocated. The language is
// ignored.
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD) {
  Key t, n;
  if (!type || !name || !ParseKey(type, &t) || !ParseKey(name, &n)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  Span section;
  if (!ModuleSection(module, &section)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  bool typeSeen = false;
  const RawEntry* e = FindInSection(section, t, n, &typeSeen);
  if (!e) {
    // Relies on typeSeen to tell a missing name from a missing type.
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HRSRC>(const_cast<RawEntry*>(e));
}

// Note the order: name before type here, type before name in FindResourceExW.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) { return FindResourceExW(module, type, name, 0); }

// The entry alone leads to its data, so the module is not needed. No copy is made, which is why
// LockResource returns its argument and FreeResource has nothing to do.
HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  if (!resource) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* e = reinterpret_cast<const RawEntry*>(resource);
  return const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(e) + e->dataOff);
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
  if (!resource) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return reinterpret_cast<const RawEntry*>(resource)->dataSize;
}

BOOL FreeResource(HGLOBAL) { return FALSE; }

namespace {

// The RT_VERSION resource of a file, copied out of it.
bool ReadVersionResource(LPCWSTR file, std::string* out) {
  Mapping m;
  if (!MapFile(file, &m)) return false;
  SectionInfo s;
  const RawEntry* e = nullptr;
  // Keys start out numeric, so setting number is enough; 16 is the value of RT_VERSION.
  Key type, id;
  type.number = 16;
  id.number = VS_VERSION_INFO;
  if (FindSectionInMemory(Span{m.data, m.size}, &s)) e = FindInSection(Span{m.data + s.offset, s.size}, type, id);
  // Must come before munmap, because e points into the mapping.
  if (e) out->assign(reinterpret_cast<const char*>(e) + e->dataOff, e->dataSize);
  ::munmap(const_cast<std::uint8_t*>(m.data), m.size);
  if (!e) SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return e != nullptr;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
  if (handle) *handle = 0;
  std::string block;
  if (!ReadVersionResource(file, &block)) return 0;
  return static_cast<DWORD>(block.size());
}

// Reads the file afresh. A short buffer receives the bytes that fit before the call fails.
BOOL GetFileVersionInfoW(LPCWSTR file, DWORD, DWORD length, LPVOID data) {
  std::string block;
  if (!data || !ReadVersionResource(file, &block)) return FALSE;
  std::memcpy(data, block.data(), std::min<std::size_t>(length, block.size()));
  if (length < block.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length) {
  if (!block || !subBlock || !buffer) return FALSE;
  std::u16string sub(subBlock);
  if (sub != u"\\" && sub != u"/") return FALSE;
  // VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO", then
  // the fixed info on a 32-bit boundary.
  auto* p = static_cast<const std::uint8_t*>(block);
  WORD total, valueLength;
  std::memcpy(&total, p, 2);
  std::memcpy(&valueLength, p + 2, 2);
  // Three WORDs take 6 bytes, and the key's 15 letters plus terminator take 32, so the key ends at
  // 38; rounded up to a multiple of 4, the value starts at 40.
  const std::size_t keyEnd = 6 + 16 * 2;
  const std::size_t valueAt = (keyEnd + 3) & ~std::size_t(3);
  // The fixed info is 13 DWORDs, 52 bytes, so the block must declare a total of at least 40 + 52 =
  // 92.
  if (valueLength < sizeof(VS_FIXEDFILEINFO) || total < valueAt + sizeof(VS_FIXEDFILEINFO)) return FALSE;
  static const char16_t kKey[] = u"VS_VERSION_INFO";
  if (std::memcmp(p + 6, kKey, sizeof(kKey)) != 0) return FALSE;
  DWORD signature;
  std::memcpy(&signature, p + valueAt, 4);
  if (signature != VS_FFI_SIGNATURE) return FALSE;
  *buffer = const_cast<std::uint8_t*>(p + valueAt);
  // The result points into the caller's block and lasts as long as that does.
  if (length) *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
