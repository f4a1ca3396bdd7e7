/*
 * Gives tests temporary folders, bounded polling, whole-file reading and writing, a child run of
 * their own program and a copy of a program that other accounts can start. The helpers are
 * independent and share no state.
 */
#include "tests/support/testsupport_Common.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace qeltest {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("qeltest-" + std::to_string(rd()));
    // create_directory returns false for a folder that already exists, so a taken name leads to
    // another number. Other errors throw, which ends the loop.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // With an error code a failed removal is ignored; an exception leaving a destructor would end
  // the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    // One last check past the deadline catches a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int SpawnTestChild(const std::string& testFilter, const std::string& environmentEntry) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, ready[0]);  // first: it may be fd 3 itself
  posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
  std::string env = environmentEntry;
  char* envp[] = {env.data(), nullptr};
  char exe[] = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + testFilter;
  char* argv[] = {exe, filter.data(), nullptr};
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, exe, &fa, nullptr, argv, envp) == 0;
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end: otherwise a child that ends without writing would leave
  // the read below waiting forever.
  close(ready[1]);
  char c;
  const bool signalled = started && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  // A child that gave no sign is reaped here. After a success that is left to the caller, who gets
  // the process id.
  if (started && !signalled) waitpid(pid, nullptr, 0);
  return signalled ? pid : -1;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string CopyProgramForAnyAccount(const std::string& program, const TempDir& dir) {
  namespace fs = std::filesystem;
  const fs::path copy = dir.path() / fs::path(program).filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  const auto readRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;
  // The modes are set outright, whatever the umask: 0755 for the copy and 0777 for the folder.
  fs::permissions(copy, readRun);
  fs::permissions(dir.path(), readRun | fs::perms::group_write | fs::perms::others_write);
  return copy.string();
}

}  // namespace qeltest
