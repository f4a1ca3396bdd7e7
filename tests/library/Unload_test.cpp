// A host that unloads the library without Finalize gets finalisation and an
// unmapped module; one that exits during a callback gets a clean exit.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/testsupport_Common.h"

namespace {

int CountEntries(const char* folder) {
  int n = 0;
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

std::atomic<int> g_replies{0};

char* HostProcess(const char* msg, const char*) {
  if (std::strcmp(msg, "ExecuteMessageFromUIReply") == 0) ++g_replies;
  static const char kReply[] = "{\"_returnCode\": 0}";
  char* r = static_cast<char*>(std::malloc(sizeof kReply));
  std::memcpy(r, kReply, sizeof kReply);
  return r;
}
void HostFree(char* p) { std::free(p); }

std::string RegisterData() {
  std::ostringstream p, f;
  p << reinterpret_cast<void*>(&HostProcess);
  f << reinterpret_cast<void*>(&HostFree);
  return "{\"callback\": \"unload\", \"ProcessMessage\": \"" + p.str() + "\", \"FreeMessage\": \"" + f.str() + "\"}";
}

// Load, register, queue a task and see its reply, unload without Finalize.
// Returns "" or what went wrong.
std::string OneCycle(const std::string& path) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::string("dlopen: ") + dlerror();
  auto process = reinterpret_cast<char* (*)(const char*, const char*)>(dlsym(lib, "ProcessMessage_QelSDKUI"));
  auto release = reinterpret_cast<void (*)(char*)>(dlsym(lib, "FreeMessage_QelSDKUI"));
  if (!process || !release) return "exports missing";
  const int before = g_replies.load();
  release(process("CallbackRegister", RegisterData().c_str()));
  release(process("ExecuteMessageFromUI", "{\"method\": \"cycle\", \"id\": 1}"));
  if (!qeltest::WaitFor([&] { return g_replies.load() > before; })) return "no reply callback";
  dlclose(lib);
  if (void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    return "still mapped after unload";
  }
  return "";
}

TEST(Unload, HundredLoadUnloadCyclesLeaveNothingBehind) {
  qeltest::TempDir dir;
  // A copy of its own, so the other tests' loaded library does not hold it.
  const std::string path = (dir.path() / "libQelSDKUI_unload.so").string();
  std::filesystem::copy_file(QEL_LIBRARY_PATH, path);
  ASSERT_EQ(OneCycle(path), "");  // the first load also loads the libraries it needs
  const int fds = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(OneCycle(path), "") << "cycle " << i;
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_TRUE(qeltest::WaitFor([&] { return CountEntries("/proc/self/task") == threads; }))
      << CountEntries("/proc/self/task") << " threads, " << threads << " before";
}

// The host exits (no Finalize) while its callback still runs on the worker.
TEST(Unload, ExitWithoutFinalizeDuringACallbackIsClean) {
  const std::string cmd = std::string(QEL_EXITHOST_PATH) + " " + QEL_LIBRARY_PATH + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("in callback"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << out;
}

}  // namespace
