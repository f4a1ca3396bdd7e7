#pragma once
// Helpers of the tool-server tests: settings set for a scope, signed and
// unsigned executables, and the installer-service library double laid out
// where the wrapper looks for it.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/ConfigurationManager.h"
#include "platform/win32/testsupport_files.h"
#include "tests/doubles/signtool/TestPki.h"
#include "tests/support/testsupport_Common.h"
#include "toolservers/MCPClientUtil.h"

namespace qeltest::toolservers {

// JSON text as a value (a parse failure fails the test), and back.
Tessaron::QELDesktopSDK::JsonValue Json(const std::string& text);
std::string Text(const Tessaron::QELDesktopSDK::JsonValue& value);

// One setting changed in memory while the object lives.
class ScopedSetting {
 public:
  ScopedSetting(const char* key, const Tessaron::QELDesktopSDK::JsonValue& value,
                Tessaron::QELDesktopSDK::ConfigScope scope = Tessaron::QELDesktopSDK::ConfigScope::Global);
  ~ScopedSetting();

 private:
  std::string key_;
  Tessaron::QELDesktopSDK::ConfigScope scope_;
  Tessaron::QELDesktopSDK::JsonValue old_;
};

// Trusts the test authority while it lives.
class TrustTestAuthority {
 public:
  TrustTestAuthority();
  ~TrustTestAuthority();
  const PkiIdentity& Maker() const;
  const PkiIdentity& Other() const;
};

// Writes an executable script at `path` (folders created); with a signer,
// signs it.
std::string MakeExecutable(const std::string& path, const PkiIdentity* signer = nullptr);

// The installer-service library double: a copy of one build variant
// ("full", "noquery", "noinit", "nouninit"), signed or not, placed at a
// path; the script it reads and the log of its calls. Points the known
// folders, the registry and the current folder at a test root, and resets
// the wrapper on both ends.
class InstallerDouble {
 public:
  InstallerDouble();
  ~InstallerDouble();

  std::string Root() const { return root_.str(); }
  // Copies the variant to `path`, signed by `signer` (null: unsigned).
  std::string Place(const std::string& variant, const std::string& path, const PkiIdentity* signer);
  // The fallback place: <current folder>/WEXO/Setup/libREDEDUZ.so.
  std::string FallbackPath() const;
  void SetRegistryValue(const std::u16string& value);
  void Script(nlohmann::json script);
  std::vector<nlohmann::json> Calls() const;
  std::vector<std::string> CallNames() const;
  // The wrapper's own log file (its folder is made here: the wrapper does
  // not create it).
  std::string WrapperLogPath() const;
  std::string WrapperLog() const;
  // Makes the initialisation wait until Release.
  void HoldInitialization();
  void ReleaseInitialization();
  const TrustTestAuthority& Trust() const { return trust_; }

 private:
  TempDir root_;
  std::unique_ptr<qeltest::platform::ScopedFolderRoot> folders_;
  std::string oldCwd_;
  std::string scriptPath_, logPath_, gatePath_;
  nlohmann::json script_;
  TrustTestAuthority trust_;
};

// The installer service as the client services see it, scripted, for the
// discovery tests (installed through ScopedClientUtilOverride). Keeps a
// session the way the wrapper does: a second initialisation answers 2.
class FakeInstallerClient : public Tessaron::QELDesktopSDK::MCPClientUtil {
 public:
  int initCode = 0;
  int queryCode = 0;
  std::string response = "[]";
  int uninitCode = 0;
  std::function<void()> onInit;   // runs inside the initialisation (may throw)
  std::function<void()> onQuery;  // runs inside the query (may throw)

  int InitializeWEXO(const std::string& productLine, const std::string& release) override;
  int QueryLocalMCPServers(std::string& out) override;
  int UninitializeWEXO() override;

  // Makes the initialisation wait (bounded) until Release.
  void Hold();
  void Release();
  // Waits until an initialisation is waiting in Hold.
  bool WaitUntilHeld();
  std::vector<std::string> Calls();
  // Whether an initialisation ran to its end.
  bool InitFinished();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;     // guarded by m_
  bool waiting_ = false;  // guarded by m_
  bool open_ = false;     // guarded by m_
  bool finished_ = false;  // guarded by m_
  std::vector<std::string> calls_;  // guarded by m_
};

}  // namespace qeltest::toolservers
