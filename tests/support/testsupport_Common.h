#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace qeltest {

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Waits for `pred` with a bound; true as soon as it holds.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(10));

// Starts this test program again with only `testFilter` and the one
// environment entry "NAME=value", and waits until the child has written a
// byte to its descriptor 3 (its sign that it is under way). The child's
// process id, or -1 when it could not start or gave no sign.
int SpawnTestChild(const std::string& testFilter, const std::string& environmentEntry);

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

// Copies `program` into `dir` and lets every account enter `dir` and run the
// copy: a test that starts it as another account must not depend on that
// account reaching the build folder (a clone under a private home).
std::string CopyProgramForAnyAccount(const std::string& program, const TempDir& dir);

}  // namespace qeltest
