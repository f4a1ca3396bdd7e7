#include "toolservers/testsupport_toolservers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/runtime/SdkFolders.h"
#include "platform/win32/testsupport_registry.h"
#include "platform/win32/testsupport_wintrust.h"
#include "toolservers/WEXOAPIWrapperImpl.h"

namespace qeltest::toolservers {

namespace fs = std::filesystem;
using nlohmann::json;
namespace sdk = Tessaron::QELDesktopSDK;

sdk::JsonValue Json(const std::string& text) {
  sdk::JsonValue v;
  EXPECT_TRUE(v.Parse(text)) << text;
  return v;
}

std::string Text(const sdk::JsonValue& value) { return value.ToStdString(); }

ScopedSetting::ScopedSetting(const char* key, const sdk::JsonValue& value, sdk::ConfigScope scope)
    : key_(key), scope_(scope) {
  auto* config = sdk::ConfigurationManager::GetInstance();
  config->Get(key, scope);  // loads the scope first, so the value stays
  old_ = config->GetRaw(key, scope);
  config->SetRaw(key, value, scope);
}

// Writes back the value seen at construction. With two objects on the same key and scope, the
// inner one has to end first, or its value would outlive both.
ScopedSetting::~ScopedSetting() { sdk::ConfigurationManager::GetInstance()->SetRaw(key_, old_, scope_); }

TrustTestAuthority::TrustTestAuthority() { qeltest::platform::SetTrustedRootCertificates({SharedSignaturePki().RootPem()}); }
TrustTestAuthority::~TrustTestAuthority() { qeltest::platform::ResetTrustStore(); }
const PkiIdentity& TrustTestAuthority::Maker() const { return SharedSignaturePki().signers.maker; }
const PkiIdentity& TrustTestAuthority::Other() const { return SharedSignaturePki().signers.other; }

std::string MakeExecutable(const std::string& path, const PkiIdentity* signer) {
  fs::create_directories(fs::path(path).parent_path());
  // The shell leaves at "exit 0", so signature bytes appended after that line are not run as
  // commands.
  WriteFile(path, "#!/bin/sh\nexit 0\n");
  fs::permissions(path, fs::perms::owner_all);
  if (signer) {
    EXPECT_TRUE(qeltest::platform::AppendFileSignature(path, signer->certPem, signer->keyPem)) << path;
  }
  return path;
}

InstallerDouble::InstallerDouble() {
  // Comes before any folder is moved, so that the wrapper lets go of a library and log path found
  // under the earlier surroundings.
  sdk::WEXOAPIWrapperImpl::GetInstance().Reset();
  folders_ = std::make_unique<qeltest::platform::ScopedFolderRoot>(root_.str());
  // Cached folder paths would still point at the earlier root, so the cache is dropped after the
  // root changes, here and in the destructor.
  sdk::ResetSdkDataFolderCache();
  qeltest::platform::SetRegistryFolder(root_.str() + "/registry");
  fs::create_directories(root_.path() / "cwd");
  oldCwd_ = fs::current_path().string();
  fs::current_path(root_.path() / "cwd");
  scriptPath_ = root_.str() + "/rededuz-script.json";
  logPath_ = root_.str() + "/rededuz-calls.log";
  gatePath_ = root_.str() + "/rededuz-gate";
  ::setenv("QEL_REDEDUZ_SCRIPT", scriptPath_.c_str(), 1);
  Script(json::object());
  fs::create_directories(fs::path(WrapperLogPath()).parent_path());
}

InstallerDouble::~InstallerDouble() {
  // Has to come first: a held Initialize keeps the wrapper's lock for its whole run, and the Reset
  // below would wait for it.
  ReleaseInitialization();
  sdk::WEXOAPIWrapperImpl::GetInstance().Reset();
  ::unsetenv("QEL_REDEDUZ_SCRIPT");
  fs::current_path(oldCwd_);
  qeltest::platform::SetRegistryFolder("");
  folders_.reset();
  sdk::ResetSdkDataFolderCache();
}

std::string InstallerDouble::Place(const std::string& variant, const std::string& path, const PkiIdentity* signer) {
  fs::create_directories(fs::path(path).parent_path());
  // Overwriting starts again from the unsigned build, so placing a library twice at one path does
  // not stack signatures.
  fs::copy_file(std::string(QEL_REDEDUZ_DOUBLES_DIR) + "/" + variant + "/libREDEDUZ.so", path,
                fs::copy_options::overwrite_existing);
  if (signer) {
    EXPECT_TRUE(qeltest::platform::AppendFileSignature(path, signer->certPem, signer->keyPem)) << path;
  }
  return path;
}

std::string InstallerDouble::FallbackPath() const { return (root_.path() / "cwd/WEXO/Setup/libREDEDUZ.so").string(); }

void InstallerDouble::SetRegistryValue(const std::u16string& value) {
  qeltest::platform::SetRegistryString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tessaron\\WEXO", u"REDEDUZLocation", value);
}

void InstallerDouble::Script(json script) {
  script_ = std::move(script);
  // Added on each call, so a new script cannot lose the call log. The script is replaced as a
  // whole, however: one set after HoldInitialization drops the gate, and ReleaseInitialization
  // then writes nothing.
  script_["log"] = logPath_;
  WriteFile(scriptPath_, script_.dump());
}

// Gives the calls since construction, as a new script does not empty the log. If no log exists
// yet, the list is empty; a line that is not valid JSON becomes a discarded value instead of an
// exception.
std::vector<json> InstallerDouble::Calls() const {
  std::vector<json> out;
  std::ifstream in(logPath_);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  return out;
}

std::vector<std::string> InstallerDouble::CallNames() const {
  std::vector<std::string> out;
  for (const json& c : Calls()) out.push_back(c.value("call", ""));
  return out;
}

std::string InstallerDouble::WrapperLogPath() const {
  return root_.str() + "/LocalAppData/Tessaron/WEXO/WEXO_APIWrapper.log";
}

std::string InstallerDouble::WrapperLog() const { return fs::exists(WrapperLogPath()) ? ReadFile(WrapperLogPath()) : ""; }

void InstallerDouble::HoldInitialization() {
  // A gate file left by an earlier release would let the next initialisation through at once.
  fs::remove(gatePath_);
  json s = script_;
  s["initializeGate"] = gatePath_;
  Script(s);
}

void InstallerDouble::ReleaseInitialization() {
  if (script_.contains("initializeGate")) WriteFile(gatePath_, "go");
}

// Announces itself through waiting_, then waits up to 30 seconds while held. The hook runs without
// the lock, so it may call back into this object; if it throws, finished_ stays unset. An open
// session answers 2 whatever initCode says, and a failing initCode opens none.
int FakeInstallerClient::InitializeWEXO(const std::string& productLine, const std::string& release) {
  std::unique_lock<std::mutex> lock(m_);
  calls_.push_back("init " + productLine + " " + release);
  waiting_ = true;
  cv_.notify_all();
  cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !held_; });
  waiting_ = false;
  if (onInit) {
    auto hook = onInit;
    lock.unlock();
    hook();
    lock.lock();
  }
  finished_ = true;
  if (open_) return 2;
  if (initCode == 0) open_ = true;
  return initCode;
}

int FakeInstallerClient::QueryLocalMCPServers(std::string& out) {
  {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back("query");
  }
  // Runs outside the lock for the same reason as the initialisation hook. The hook, response and
  // queryCode are read unguarded, so set them before another thread starts a query.
  if (onQuery) onQuery();
  out = response;
  return queryCode;
}

int FakeInstallerClient::UninitializeWEXO() {
  std::lock_guard<std::mutex> lock(m_);
  calls_.push_back("uninit");
  // The session ends even when uninitCode reports a failure, as in the real wrapper.
  open_ = false;
  return uninitCode;
}

void FakeInstallerClient::Hold() {
  std::lock_guard<std::mutex> lock(m_);
  held_ = true;
}

void FakeInstallerClient::Release() {
  std::lock_guard<std::mutex> lock(m_);
  held_ = false;
  cv_.notify_all();
}

// Call Hold before the initialisation starts. Without it, waiting_ is raised and lowered under one
// unbroken lock and is never seen here, so this returns false after 10 seconds.
bool FakeInstallerClient::WaitUntilHeld() {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_; });
}

bool FakeInstallerClient::InitFinished() {
  std::lock_guard<std::mutex> lock(m_);
  return finished_;
}

std::vector<std::string> FakeInstallerClient::Calls() {
  std::lock_guard<std::mutex> lock(m_);
  return calls_;
}

}  // namespace qeltest::toolservers
