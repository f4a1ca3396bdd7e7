/*
 * Builds a temporary folder tree whose "slp.json" maps the host executable's folder to a kit
 * folder, so that the shared core sender finds the double there, and turns the double's entries
 * into messages. The cached senders, paths and folders are reset around the tree's lifetime.
 */
#include "core/analytics/testsupport_analytics.h"

#include <filesystem>

#include "core/net/CoreLibraryMessages.h"
#include "core/net/LibraryPathConfig.h"
#include "core/host/testsupport_SiblingDoubles.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/testsupport_files.h"
#include "tests/support/testsupport_Common.h"

namespace qeltest::analytics {

namespace fs = std::filesystem;
using nlohmann::json;
namespace sdk = Tessaron::QELDesktopSDK;

// Members are destroyed in reverse order, so the double's script and the folder override go before
// the directories they use.
struct CoreLibraryLog::State {
  TempDir dir;
  TempDir root;
  qeltest::platform::ScopedFolderRoot folders{root.str()};
  DoubleScript core{"QelSDKCore", dir};
};

namespace {
void ResetSenders() {
  sdk::ReleaseLibrarySenders();
  sdk::ResetLibraryPathConfig();
  sdk::ResetSdkDataFolderCache();
}
}  // namespace

CoreLibraryLog::CoreLibraryLog(int code, bool present) {
  // Paths cached by an earlier log would otherwise still be used.
  ResetSenders();
  state_ = std::make_unique<State>();
  std::string data = state_->root.str() + "/RoamingAppData/Tessaron/QELSDK";
  std::string kit = state_->dir.str() + "/kit";
  fs::create_directories(data);
  fs::create_directories(kit);
  if (present) PlaceDouble("QelSDKCore", "v2", kit);
  std::string host = sdk::WideToUtf8String(sdk::HostExecutableFolder());
  WriteFile(data + "/slp.json", json{{"ProductLibraryPath", {{host, {{"QEL", kit}}}}}}.dump());
  SetReplyCode(code);
}

CoreLibraryLog::~CoreLibraryLog() {
  // The senders let go of the library before its folder is deleted.
  ResetSenders();
  state_.reset();
}

std::vector<CoreMessage> CoreLibraryLog::Messages() const {
  std::vector<CoreMessage> out;
  for (const json& entry : state_->core.Entries("message"))
    out.push_back({entry.value("message", ""), entry.contains("data") ? entry["data"] : json()});
  return out;
}

std::vector<json> CoreLibraryLog::Records(const std::string& record) const {
  std::vector<json> out;
  // The object check comes first because value() throws on other JSON types.
  for (const CoreMessage& m : Messages())
    if (m.method == "SendSDKAnalytics" && m.data.is_object() && m.data.value("_msg", "") == record)
      out.push_back(m.data);
  return out;
}

void CoreLibraryLog::SetReplyCode(int code) { state_->core.Set({{"default", {{"_returnCode", code}}}}); }

namespace {
// Carries on from one ManualClock to the next.
std::atomic<std::int64_t> g_nowNs{1700000000000000000LL};
}

ManualClock::ManualClock() = default;
ManualClock::~ManualClock() = default;
void ManualClock::AdvanceMs(std::int64_t ms) {
  qeltest::platform::AdvanceVirtualClock(static_cast<ULONGLONG>(ms));
  g_nowNs += ms * 1000000;
}
void ManualClock::AdvanceNs(std::int64_t ns) {
  // Ticks are whole milliseconds: 1234560000 ns moves them by 1234, while the nanosecond time
  // keeps the rest.
  qeltest::platform::AdvanceVirtualClock(static_cast<ULONGLONG>(ns / 1000000));
  g_nowNs += ns;
}
std::int64_t ManualClock::NowNs() { return g_nowNs.load(); }

}  // namespace qeltest::analytics
