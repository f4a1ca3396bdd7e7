// Named mutexes across processes. Each name has a lock file in a runtime
// folder; open file description locks on it stand for the kernel object:
// byte 0 held exclusively by the owning process, byte 1 held shared by every
// process with a handle open (so "already exists" can be told). Inside one
// process all handles of a name share one state, owned by one thread at a
// time and recursive, as a Win32 mutex is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/files.h"
#include "platform/win32/kernel_object.h"
#include "platform/win32/testsupport_files.h"

namespace qel_platform {

namespace {

std::mutex& FolderMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::string& FolderOverride() {
  static auto* s = new std::string();
  return *s;
}

std::string MutexFolder() {
  {
    std::lock_guard<std::mutex> lock(FolderMutex());
    if (!FolderOverride().empty()) return FolderOverride();
  }
  if (const char* d = ::getenv("QEL_NAMED_MUTEX_DIR"); d && *d == '/') return d;
  if (const char* r = ::getenv("XDG_RUNTIME_DIR"); r && *r == '/') return std::string(r) + "/qel-named-objects";
  return "/tmp/qel-named-objects-" + std::to_string(::getuid());
}

bool LockRange(int fd, short type, off_t start) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

struct NamedState {
  std::string key;
  int fd = -1;
  int handles = 0;     // open handles in this process (guarded by the registry lock)
  DWORD owner = 0;     // guarded by KernelMutex()
  unsigned count = 0;  // guarded by KernelMutex()
  bool fileLocked = false;
};

std::mutex& RegistryMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::map<std::string, std::shared_ptr<NamedState>>& Registry() {
  static auto* m = new std::map<std::string, std::shared_ptr<NamedState>>();
  return *m;
}

class NamedMutexObject : public KernelObject {
 public:
  explicit NamedMutexObject(std::shared_ptr<NamedState> s) : state(std::move(s)) {}
  ~NamedMutexObject() override {
    std::lock_guard<std::mutex> reg(RegistryMutex());
    if (--state->handles == 0) {
      {
        std::lock_guard<std::mutex> lock(KernelMutex());
        state->owner = 0;
        state->count = 0;
      }
      ::close(state->fd);  // drops both ranges
      Registry().erase(state->key);
    }
  }
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked(DWORD tid) const override {
    if (state->owner == tid && state->count > 0) return true;
    if (state->count > 0) return false;
    if (!state->fileLocked) state->fileLocked = LockRange(state->fd, F_WRLCK, 0);
    return state->fileLocked;
  }
  void AcquireLocked(DWORD tid) override {
    state->owner = tid;
    ++state->count;
  }
  std::shared_ptr<NamedState> state;
};

// A kernel-object name as a file name: letters and digits kept, every other
// byte as "_" and two hex digits; long names end in a hash.
bool FileNameFor(const std::u16string& name, std::string* out, DWORD* error) {
  std::u16string rest = name;
  std::string ns = "L_";
  auto starts = [&](const std::u16string& p) { return rest.compare(0, p.size(), p) == 0; };
  if (starts(u"Global\\")) {
    ns = "G_";
    rest = rest.substr(7);
  } else if (starts(u"Local\\")) {
    rest = rest.substr(6);
  }
  if (rest.empty() || rest.find(u'\\') != std::u16string::npos) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  if (name.size() > MAX_PATH) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  std::string utf8;
  for (char16_t c : rest) {
    // UTF-16 code units as four hex digits keep the mapping one-to-one.
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.') {
      utf8.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789abcdef";
      utf8 += '_';
      for (int shift = 12; shift >= 0; shift -= 4) utf8 += hex[(c >> shift) & 0xF];
    }
  }
  if (utf8.size() > 200) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char b : utf8) h = (h ^ b) * 1099511628211ULL;
    char buf[17];
    for (int i = 0; i < 16; ++i) buf[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 0xF];
    buf[16] = 0;
    utf8 = utf8.substr(0, 180) + "~" + buf;
  }
  *out = ns + utf8 + ".lock";
  return true;
}

// Opens (or joins) the state of a name. `existed`: another handle of this
// or another process was open.
std::shared_ptr<NamedState> OpenState(LPCWSTR name, bool create, bool* existed, DWORD* error) {
  std::string file;
  if (!FileNameFor(name, &file, error)) return nullptr;
  std::string folder = MutexFolder();
  std::lock_guard<std::mutex> reg(RegistryMutex());
  auto it = Registry().find(file);
  if (it != Registry().end()) {
    *existed = true;
    ++it->second->handles;
    return it->second;
  }
  ::mkdir(folder.c_str(), 0700);
  std::string path = folder + "/" + file;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    *error = Win32ErrorFromErrno(errno);
    return nullptr;
  }
  // Somebody else holds the presence byte: the object exists.
  bool alone = LockRange(fd, F_WRLCK, 1);
  *existed = !alone;
  if (!create && alone) {
    ::close(fd);
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (!LockRange(fd, F_RDLCK, 1)) {
    ::close(fd);
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  auto s = std::make_shared<NamedState>();
  s->key = file;
  s->fd = fd;
  s->handles = 1;
  Registry()[file] = s;
  return s;
}

}  // namespace

HANDLE CreateNamedMutex(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name) {
  bool existed = false;
  DWORD error = 0;
  auto state = OpenState(name, true, &existed, &error);
  if (!state) {
    SetLastError(error);
    return nullptr;
  }
  auto object = std::make_shared<NamedMutexObject>(state);
  if (initialOwner && !existed) {
    std::lock_guard<std::mutex> lock(KernelMutex());
    const DWORD tid = CurrentThreadId();
    if (object->IsSignaledLocked(tid))
      object->AcquireLocked(tid);
    else
      existed = true;  // another process took it between our checks
  }
  HANDLE h = InsertHandle(object, sa && sa->bInheritHandle);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenNamedMutex(DWORD, BOOL inherit, LPCWSTR name) {
  bool existed = false;
  DWORD error = 0;
  auto state = OpenState(name, false, &existed, &error);
  if (!state) {
    SetLastError(error);
    return nullptr;
  }
  HANDLE h = InsertHandle(std::make_shared<NamedMutexObject>(state), inherit != FALSE);
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL ReleaseNamedMutex(HANDLE h) {
  auto m = LookupHandleAs<NamedMutexObject>(h);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(KernelMutex());
  NamedState& s = *m->state;
  if (s.owner != CurrentThreadId() || s.count == 0) {
    SetLastError(288);  // ERROR_NOT_OWNER
    return FALSE;
  }
  if (--s.count == 0) {
    s.owner = 0;
    if (s.fileLocked) LockRange(s.fd, F_UNLCK, 0);
    s.fileLocked = false;
    NotifyKernelChangeLocked();
  }
  return TRUE;
}

}  // namespace qel_platform

namespace qeltest::platform {
using namespace qel_platform;
void SetNamedMutexFolder(const std::string& path) {
  std::lock_guard<std::mutex> lock(FolderMutex());
  FolderOverride() = path;
}
}  // namespace qeltest::platform

