/*
 * Tests the Win32-style named mutexes across processes and across threads. For the process case
 * the test binary runs itself again, filtered down to the holder test, and two pipes order the
 * steps: a byte from the child says that it owns the mutex, and closing the child's stdin makes it
 * let go. Each NamedMutex test points the mutex folder at its own temporary directory before its
 * first mutex call, and the child receives the same folder through its environment, so both
 * processes meet on one mutex.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/win32/files.h"
#include "platform/win32/kernel.h"
#include "platform/win32/testsupport_files.h"
#include "tests/support/testsupport_Common.h"

extern char** environ;

namespace {

// Run as a child by the test below: takes the mutex, says so on fd 3 and
// holds it until its stdin closes.
TEST(NamedMutexChild, HoldUntilStdinCloses) {
  const char* name = getenv("QEL_CHILD_MUTEX_NAME");
  if (!name) GTEST_SKIP() << "only run as a child process";
  std::u16string w(name, name + strlen(name));
  HANDLE m = CreateMutexW(nullptr, TRUE, w.c_str());
  ASSERT_NE(m, nullptr);
  // Success rather than ERROR_ALREADY_EXISTS shows that this process created the mutex, so the
  // TRUE above made it the owner.
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(::write(3, "L", 1), 1);  // fd 3: stdout carries the test output
  char c;
  // Bytes are discarded; read returns 0 once the parent closes its end, and that ends the hold.
  while (::read(0, &c, 1) > 0) {
  }
  ReleaseMutex(m);
  CloseHandle(m);
}

struct Child {
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
};

// May return before the child owns the mutex: the caller must first read one byte from fromChild,
// and later close both descriptors and reap pid.
Child StartHolder(const std::string& mutexName, const std::string& folder) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, in[1]);  // closes first: one may be fd 3
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 3);
  std::string env1 = "QEL_CHILD_MUTEX_NAME=" + mutexName, env2 = "QEL_NAMED_MUTEX_DIR=" + folder;
  // This replaces the environment, so the child sees these two variables and nothing inherited.
  char* envp[] = {env1.data(), env2.data(), nullptr};
  std::string filter = "--gtest_filter=NamedMutexChild.HoldUntilStdinCloses";
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, filter.data(), nullptr};
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, exe, &fa, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With out[1] still open here, a child that died early would leave the parent's read blocked
  // instead of at end of file.
  close(in[0]);
  close(out[1]);
  c.toChild = in[1];
  c.fromChild = out[0];
  return c;
}

TEST(NamedMutex, AnotherProcessHoldingItMakesTheZeroWaitFail) {
  qeltest::TempDir dir;
  qeltest::platform::SetNamedMutexFolder(dir.str());
  Child c = StartHolder("Local\\QelTestMutex", dir.str());
  char ready = 0;
  ASSERT_EQ(read(c.fromChild, &ready, 1), 1);  // the child holds it now

  HANDLE m = CreateMutexW(nullptr, TRUE, u"Local\\QelTestMutex");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The mutex already existed, so TRUE gave no ownership and m is only a handle to it.
  EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, u"Local\\QelTestMutex");
  EXPECT_NE(opened, nullptr);
  CloseHandle(opened);

  close(c.toChild);
  int status = 0;
  // Reaping first guarantees that the release has happened; the zero wait below does not retry.
  ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
  close(c.fromChild);
  qeltest::platform::SetNamedMutexFolder("");
}

TEST(NamedMutex, InOneProcessItIsOwnedByOneThreadAndRecursive) {
  qeltest::TempDir dir;
  qeltest::platform::SetNamedMutexFolder(dir.str());
  HANDLE a = CreateMutexW(nullptr, TRUE, u"QelOneProcess");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE b = CreateMutexW(nullptr, FALSE, u"QelOneProcess");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(b, 0), static_cast<DWORD>(WAIT_OBJECT_0));  // same thread: recursion
  DWORD other = 0;
  std::thread([&] { other = WaitForSingleObject(b, 0); }).join();
  EXPECT_EQ(other, static_cast<DWORD>(WAIT_TIMEOUT));
  // Creation through a and the wait on b count as two acquisitions by this thread, so two releases
  // free the mutex and the third fails.
  EXPECT_TRUE(ReleaseMutex(b));
  EXPECT_TRUE(ReleaseMutex(a));
  EXPECT_FALSE(ReleaseMutex(a));
  // The wait and the release share a thread because ownership belongs to the thread, not to the
  // handle.
  std::thread([&] {
    other = WaitForSingleObject(b, 0);
    ReleaseMutex(b);
  }).join();
  EXPECT_EQ(other, static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(a);
  CloseHandle(b);

  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"QelOneProcess"), nullptr);  // gone with its last handle
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, u"Bad\\Name"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // After the Global prefix, colons, slashes and blanks are accepted as part of the name.
  HANDLE odd = CreateMutexW(nullptr, TRUE, u"Global\\C:/Users/x y/QelSDKGlobal.config");
  EXPECT_NE(odd, nullptr);
  CloseHandle(odd);
  qeltest::platform::SetNamedMutexFolder("");
}

}  // namespace
