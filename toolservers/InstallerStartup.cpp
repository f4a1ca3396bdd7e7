/*
 * Runs the installer service's initialisation on its own thread and turns what happened into an
 * Outcome. Run first waits out any earlier thread, starts the new one, then waits up to the same
 * bound again before it reads the shared record.
 */
#include "toolservers/InstallerStartup.h"

#include <exception>

#include "core/runtime/Logger.h"
#include "platform/win32/win32.h"
#include "toolservers/MCPClientUtil.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// Held by shared_ptr from both sides, because a run that timed out still writes here after Run has
// returned.
struct Shared {
  int code = 0;
  bool threw = false;
  bool unknown = false;
  std::string what;
};

// Negative means no limit. The cap keeps a large wait, such as 5000000000 ms, from wrapping in the
// cast or becoming INFINITE.
DWORD WaitBound(std::int64_t ms) { return ms < 0 ? INFINITE : static_cast<DWORD>(std::min<std::int64_t>(ms, 0x7FFFFFFF)); }

}  // namespace

InstallerStartup::~InstallerStartup() {
  StdMutexLock lock(&lock_);
  if (thread_) thread_->Join(INFINITE);
}

bool InstallerStartup::Join(std::int64_t timeoutMs) {
  StdMutexLock lock(&lock_);
  return !thread_ || thread_->Join(WaitBound(timeoutMs));
}

InstallerStartup::Outcome InstallerStartup::Run(MCPClientUtil* client, const std::string& productLine,
                                                const std::string& release, std::int64_t timeoutMs) {
  StdMutexLock lock(&lock_);
  Outcome out;
  if (thread_ && !thread_->Join(WaitBound(timeoutMs))) {
    QEL_LOG_WARN("InstallerStartup::Run - The previous installer initialisation is still running");
    return out;
  }
  auto shared = std::make_shared<Shared>();
  CallbackRecord body = MakeFunctionCallback([client, shared, productLine, release](void*&) -> int {
    SetThreadName("QELInstallerInit");
    try {
      shared->code = client->InitializeWEXO(productLine, release);
    } catch (const std::exception& e) {
      shared->threw = true;
      shared->what = e.what();
    } catch (...) {
      shared->threw = true;
      shared->unknown = true;
    }
    return 0;
  });
  thread_ = std::make_unique<StdThread>();
  if (thread_->Start(body) == 0) {
    thread_.reset();
    out.result = kThrew;
    out.exception = "the initialisation thread could not start";
    return out;
  }
  // On a timeout thread_ stays set, so the next Run, Join or the destructor can still wait for it.
  // The record is read only after a successful join.
  if (!thread_->Join(WaitBound(timeoutMs))) return out;
  if (shared->threw) {
    out.result = kThrew;
    out.exception = shared->what;
    out.unknownException = shared->unknown;
  } else {
    out.result = kFinished;
    out.code = shared->code;
  }
  return out;
}

}  // namespace Tessaron::QELDesktopSDK
