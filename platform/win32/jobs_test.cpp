/*
 * Runs the job functions against real shell processes. Family starts a shell with a sleeping
 * grandchild and learns the grandchild's pid through a pipe, and Ends then tells whether a pid has
 * finished. The tests cover termination that reaches past a dead parent, and the assignments and
 * calls that must be refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/files.h"
#include "platform/win32/kernel.h"
#include "platform/win32/process.h"

namespace {

// A shell that starts a long-running grandchild, prints its id and waits.
struct Family {
  PROCESS_INFORMATION pi{};
  DWORD grandchild = 0;

  bool Start(DWORD flags) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return false;
    // The shell needs the write end alone, so the read end is taken out of inheritance.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::u16string line = u"/bin/sh -c \"sleep 300 & echo $!; wait\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    bool ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | flags, nullptr,
                             nullptr, &si, &pi);
    // Without closing this copy, a shell that exits before printing would leave the read below
    // waiting forever. The loop stops at the newline because the sleeping grandchild also holds
    // the write end, so end of pipe would come late.
    CloseHandle(writeEnd);
    std::string text;
    char c = 0;
    DWORD n = 0;
    while (ok && ReadFile(readEnd, &c, 1, &n, nullptr) && n == 1 && c != '\n') text.push_back(c);
    CloseHandle(readEnd);
    grandchild = text.empty() ? 0 : static_cast<DWORD>(std::stoul(text));
    return ok && grandchild != 0;
  }
  ~Family() {
    if (pi.hProcess) {
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
};

// A pid that cannot be opened counts as ended. With ms 0 this is a plain poll.
bool Ends(DWORD pid, DWORD ms) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  const bool ended = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

TEST(JobObjects, TerminatingTheJobEndsGrandchildrenOfAnEndedParent) {
  Family f;
  // The new group makes the shell a group leader, which the first assignment to a job requires.
  ASSERT_TRUE(f.Start(CREATE_NEW_PROCESS_GROUP));
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(AssignProcessToJobObject(job, f.pi.hProcess));
  // The parent alone ends; its child lives on, still in the job.
  ASSERT_TRUE(TerminateProcess(f.pi.hProcess, 1));
  ASSERT_EQ(WaitForSingleObject(f.pi.hProcess, 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(Ends(f.grandchild, 0));
  EXPECT_TRUE(TerminateJobObject(job, 1));
  EXPECT_TRUE(Ends(f.grandchild, 5000));
  // A job whose processes have all ended terminates without error.
  EXPECT_TRUE(TerminateJobObject(job, 1));
  CloseHandle(job);
}

TEST(JobObjects, RefusesWhatItCannotHold) {
  Family f;
  ASSERT_TRUE(f.Start(0));  // shares this process's group
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  EXPECT_FALSE(AssignProcessToJobObject(job, f.pi.hProcess));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(AssignProcessToJobObject(job, nullptr));
  EXPECT_FALSE(TerminateJobObject(nullptr, 1));
  EXPECT_EQ(CreateJobObjectW(nullptr, u"named"), nullptr);
  EXPECT_TRUE(TerminateJobObject(job, 1));  // empty: nothing to end, this process untouched
  CloseHandle(job);
  Family g;
  ASSERT_TRUE(g.Start(0));
  // The destructor will terminate this shell a second time, after it has already been told to end.
  EXPECT_TRUE(TerminateProcess(g.pi.hProcess, 1));
}

}  // namespace
