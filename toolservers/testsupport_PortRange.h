#pragma once

// Tests that launch servers on ports of the tool-server range (8000 to 9000)
// and check which port they got take this lock, so that two of them never
// pick ports at once (ctest runs test programs in parallel).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qeltest {

class PortRangeLock {
 public:
  PortRangeLock() : fd_(::open("/tmp/qel-test-port-range.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PortRangeLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortRangeLock(const PortRangeLock&) = delete;
  PortRangeLock& operator=(const PortRangeLock&) = delete;

 private:
  int fd_;
};

}  // namespace qeltest
