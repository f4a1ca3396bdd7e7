#pragma once

#include <string>

namespace Tessaron::QELDesktopSDK {

// What the identity and analytics folders tell, or ask of, the host side
// without depending on it. The host folder installs its notifier when its
// message handler is made; until then these calls do nothing and give "".
// Every member may be called on any thread and never throws.
class IHostNotifier {
 public:
  virtual ~IHostNotifier() = default;
  // Queues `command` as a task of the UI worker (made when missing).
  virtual void PostTask(const std::string& command) = 0;
  // Hands `name` with the JSON `data` to the host message handler, as if the
  // host had sent it; nothing when no handler exists.
  virtual void DeliverHostMessage(const std::string& name, const std::string& data) = 0;
  // The host's session id; "" when no handler exists or none is known.
  virtual std::string SessionId() = 0;
};

// The installed notifier, or one that does nothing. Any thread.
IHostNotifier& HostNotifier();
// Installs `notifier` (null: none) and returns the previous one. The
// notifier must outlive every later call; the host's lives for the process.
IHostNotifier* SetHostNotifier(IHostNotifier* notifier);

// Installs a notifier for a scope and puts the previous one back.
class ScopedHostNotifier {
 public:
  explicit ScopedHostNotifier(IHostNotifier* notifier) : previous_(SetHostNotifier(notifier)) {}
  ~ScopedHostNotifier() { SetHostNotifier(previous_); }
  ScopedHostNotifier(const ScopedHostNotifier&) = delete;
  ScopedHostNotifier& operator=(const ScopedHostNotifier&) = delete;

 private:
  IHostNotifier* previous_;
};

}  // namespace Tessaron::QELDesktopSDK
