// A host that exits without Finalize while the worker is inside its callback.
// Usage: qeltest_exithost LIBRARY
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_inCallback{false};
std::atomic<bool> g_exiting{false};

char* HostProcess(const char* msg, const char*) {
  if (std::strcmp(msg, "HandleMessageFromUI") == 0) {
    g_inCallback = true;
    while (!g_exiting.load()) std::this_thread::yield();
    // A host still busy when the process goes down.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  static const char kReply[] = "{\"_returnCode\": 0}";
  char* r = static_cast<char*>(std::malloc(sizeof kReply));
  std::memcpy(r, kReply, sizeof kReply);
  return r;
}
void HostFree(char* p) { std::free(p); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  auto initialize = reinterpret_cast<int (*)()>(dlsym(lib, "Initialize_QelSDKUI"));
  auto process = reinterpret_cast<char* (*)(const char*, const char*)>(dlsym(lib, "ProcessMessage_QelSDKUI"));
  auto release = reinterpret_cast<void (*)(char*)>(dlsym(lib, "FreeMessage_QelSDKUI"));
  if (!initialize || !process || !release) return 2;
  // Runs before the library's own exit work (registered after its load).
  std::atexit([] { g_exiting = true; });
  initialize();
  std::ostringstream p, f;
  p << reinterpret_cast<void*>(&HostProcess);
  f << reinterpret_cast<void*>(&HostFree);
  const std::string data =
      "{\"callback\": \"exit\", \"ProcessMessage\": \"" + p.str() + "\", \"FreeMessage\": \"" + f.str() + "\"}";
  release(process("CallbackRegister", data.c_str()));
  release(process("ExecuteMessageFromUI", "{\"method\": \"busy\", \"id\": 1}"));
  while (!g_inCallback.load()) std::this_thread::yield();
  std::printf("in callback\n");
  std::fflush(stdout);
  std::exit(0);
}
