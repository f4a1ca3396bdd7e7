#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tessaron::QELDesktopSDK {

// A child with pipes on its standard input, output and error, read and
// written line by line. Used by one thread at a time. Standard error is
// drained in the background while the child runs, so a child that writes
// much to it never blocks on a full pipe.
class PipedProcess {
 public:
  struct StartOptions {
    // Inside a service account, start the child in the active user's
    // session (falling back to a direct start when there is none).
    bool asActiveUser = false;
    // The child leads a process group of its own (for a ProcessJob).
    bool newProcessGroup = false;
  };

  PipedProcess();
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  bool Start(const std::string& exe, const std::vector<std::string>& args);
  bool Start(const std::string& exe, const std::vector<std::string>& args, const StartOptions& options);
  bool IsRunning() const;
  std::int64_t GetPid() const;
  bool WriteLine(const std::string& text);
  // The next non-empty line of standard output, trimmed; what the child
  // wrote to standard error meanwhile goes to `stderrText`, also on time-out.
  bool ReadLine(std::string& line, std::string& stderrText, std::int64_t timeoutMs);
  void CloseStdin();
  void Stop();
  // Bytes of standard output read but not yet handed out as lines: lets a
  // caller that polls see that a long line is still arriving.
  size_t PendingOutputBytes() const;

  // How long Stop waits for the child after closing its input, and again
  // after terminating it (2000 ms each).
  void SetStopWaitMs(std::uint32_t ms);
  // Standard error kept between two reads; older bytes are dropped.
  static constexpr size_t kMaxStderrBytes = 1 << 20;

  struct Record;

 private:
  std::unique_ptr<Record> d_;
};

}  // namespace Tessaron::QELDesktopSDK
