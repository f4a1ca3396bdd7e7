#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/host/AccessTokens.h"
#include "core/host/AssistantPanels.h"
#include "core/host/BackgroundWork.h"
#include "core/host/ConsentDialog.h"
#include "core/host/DataFiles.h"
#include "core/host/HostLogFile.h"
#include "core/host/HostSettings.h"
#include "core/host/HostTimers.h"
#include "core/host/ProductInfoBuilder.h"
#include "core/host/ProductUIThread.h"
#include "core/host/SiblingMessages.h"
#include "core/host/QelSDKUIMessageHandler.h"
#include "core/host/ToolServerBroker.h"
#include "core/host/WebDialogs.h"
#include "core/runtime/Logger.h"
#include "core/host/testsupport_ScopedOverride.h"
#include "tests/support/testsupport_Exports.h"  // Send, ReplyCode

namespace qeltest {

using namespace Tessaron::QELDesktopSDK;

using ScopedHostSettings = ScopedOverride<IHostSettings, &InstallHostSettings>;
using ScopedHostLogFile = ScopedOverride<IHostLogFile, &InstallHostLogFile>;
using ScopedHostTimers = ScopedOverride<IHostTimers, &InstallHostTimers>;
using ScopedSiblingMessages = ScopedOverride<ISiblingMessages, &InstallSiblingMessages>;
using ScopedAccessTokens = ScopedOverride<IAccessTokens, &InstallAccessTokens>;
using ScopedProductUIThread = ScopedOverride<IProductUIThread, &InstallProductUIThread>;
using ScopedProductInfoBuilder = ScopedOverride<IProductInfoBuilder, &InstallProductInfoBuilder>;
using ScopedDataFiles = ScopedOverride<IDataFiles, &InstallDataFiles>;

// The concerns the panel and tool-server folders provide; null is the one
// they registered (or the library's default when none did).
using ScopedAssistantPanels = ScopedOverride<IAssistantPanels, &InstallAssistantPanels>;
using ScopedWebDialogs = ScopedOverride<IWebDialogs, &InstallWebDialogs>;
using ScopedConsentDialog = ScopedOverride<IConsentDialog, &InstallConsentDialog>;
using ScopedToolServerBroker = ScopedOverride<IToolServerBroker, &InstallToolServerBroker>;
using ScopedBackgroundWork = ScopedOverride<IBackgroundWork, &InstallBackgroundWork>;

// The calls a fake received, in order.
struct CallRecorder {
  std::mutex m;
  std::vector<std::string> calls;
  void Record(const std::string& call);
  std::vector<std::string> Calls();
};

// Services of an ordinary session, one stand-in for every concern: settings
// in memory, no log file, timers and token pre-fetch only recorded, sibling
// messages answered from a table, files read from a real folder, the
// product's UI thread as the flags below say.
class FakeServices : public IHostSettings,
                     public IHostLogFile,
                     public IHostTimers,
                     public ISiblingMessages,
                     public IAccessTokens,
                     public IProductUIThread,
                     public IProductInfoBuilder,
                     public IDataFiles,
                     public CallRecorder {
 public:
  std::map<std::string, int> ints;  // "scope:name"
  std::map<std::string, std::function<int(JsonValue&)>> sibling;  // "prefix+name"
  std::vector<std::pair<std::string, std::string>> siblingSent;  // name, data
  std::vector<std::pair<std::string, std::string>> productSent;  // session, message
  std::string dataFolder;
  std::string accessToken;
  JsonValue cachedToken;
  bool hasUiThread = false;

  int GetInt(const char* name, int scope, int defaultValue) override;
  void SetInt(const char* name, int value, int scope) override;
  LogTarget* CreateLogFileTarget() override;
  void ReleaseLogFileTarget(LogTarget* target) override { delete target; }
  void SetTimerManualMode() override;
  void TickTimers() override {}
  int SendSiblingMessage(const std::string& prefix, const std::string& name, JsonValue& data) override;
  int SendProductMessageToSession(const std::string& sessionId, const JsonValue& message) override;
  std::string GetAccessToken(const JsonValue&) override;
  void SetCachedAccessToken(const JsonValue& token) override;
  void SchedulePreFetchAccessToken() override { Record("SchedulePreFetchAccessToken"); }
  bool FindProductUIThread(std::uint32_t& id) override;
  bool IsCurrentThread(std::uint32_t id) override;
  // A UI thread that takes requests runs them at once through the handler;
  // otherwise a request is not delivered (7).
  bool uiThreadTakesRequests = false;
  int RunOnUIThread(InOutArg* request, CallbackRecord work) override;
  // The work runs at once on the caller.
  int CallAfterHostUIThreadProbe(const std::function<int()>& work) override;
  bool BuildProductInfo(const JsonValue& params, JsonValue& product) override;
  std::string DataFolder() override;
  bool ReadTextFile(const std::string& path, std::string& text) override;
};

// Installs every concern of `fake` for a scope; a test that stands in for
// one concern only uses that concern's ScopedOverride instead.
class ScopedHostFakes {
 public:
  explicit ScopedHostFakes(FakeServices& fake)
      : settings_(&fake), logFile_(&fake), timers_(&fake), siblings_(&fake), tokens_(&fake), uiThread_(&fake),
        product_(&fake), files_(&fake) {}

 private:
  ScopedHostSettings settings_;
  ScopedHostLogFile logFile_;
  ScopedHostTimers timers_;
  ScopedSiblingMessages siblings_;
  ScopedAccessTokens tokens_;
  ScopedProductUIThread uiThread_;
  ScopedProductInfoBuilder product_;
  ScopedDataFiles files_;
};

// Panels, web dialogs and tool servers that record what reached them, in
// one order.
class FakeEntryPoints : public IAssistantPanels, public IWebDialogs, public IToolServerBroker, public CallRecorder {
 public:
  std::vector<WebDialogRequest> dialogs;
  bool panels = true;
  bool toolServers = true;
  // What the panel's broadcasts answer (a real panel reports failures).
  int broadcastResult = 0;
  std::function<int(const JsonValue&, JsonValue&)> mcpExecute;

  bool HasPanels() const override { return panels; }
  bool HasToolServers() const override { return toolServers; }
  std::unique_ptr<IAssistantPanel> CreatePanel() override;
  int DisplayWebDialog(const WebDialogRequest& request) override;
  void SetDialogAnalyticsContext(const JsonValue&) override {}
  void SetDialogueConfig(const JsonValue&) override {}
  int ReplyToWebPanel(QelWebPanel* panel, const JsonValue& task, const JsonValue& out) override;
  int ReplyToWebDialog(std::uint64_t dialogId, const JsonValue& task, const JsonValue& out) override;
  int MCPServers(JsonValue& out) override;
  int MCPExecute(const JsonValue& args, JsonValue& out) override;
  int MCPCancel(const JsonValue& args, JsonValue& out) override;
  int MCPToken(const JsonValue& args, JsonValue& out) override;
  int OnUserUpdated() override;
  int PushDiscoveryFromProduct(const JsonValue& task, JsonValue& out) override;
};

// Stands `fake` in for the panels, the web dialogs and the tool servers.
class ScopedFakeEntryPoints {
 public:
  explicit ScopedFakeEntryPoints(FakeEntryPoints* fake) : panels_(fake), dialogs_(fake), broker_(fake) {}

 private:
  ScopedAssistantPanels panels_;
  ScopedWebDialogs dialogs_;
  ScopedToolServerBroker broker_;
};

// A log target that keeps every line.
class CaptureLog : public LogTarget {
 public:
  CaptureLog() : LogTarget(false) {}
  void Write(const std::string& line) override;
  std::string Text();
  bool Contains(const std::string& s) { return Text().find(s) != std::string::npos; }
  // Lines of `level` ("INFO", ...) whose message contains `text`.
  int Count(const std::string& level, const std::string& text);
  bool HasLine(const std::string& level, const std::string& text) { return Count(level, text) > 0; }

 private:
  std::mutex m_;
  std::string text_;
};

// The host's side of the callback: every message it receives, answered by
// `reply` (default: {"_returnCode": 0, "echo": <its data>}).
struct HostCallback {
  struct Message {
    std::string msg;
    JsonValue data;
  };
  static HostCallback& Get();
  void Reset();
  std::vector<Message> Messages();
  size_t Count();
  // The data of "CallbackRegister" binding this callback under `name`.
  static std::string RegisterData(const std::string& name);

  std::mutex m;
  std::condition_variable cv;
  std::vector<Message> messages;
  std::function<std::string(const std::string&, const JsonValue&)> reply;
  std::atomic<int> freed{0};
};

// A started library with fake services, the capture log at level 6 and a
// reset host callback; finalised at the end.
class HostSession : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void RegisterHost();

  FakeServices services;
  FakeEntryPoints ui;
  CaptureLog log;

 private:
  std::optional<ScopedHostFakes> useServices_;
  std::optional<ScopedFakeEntryPoints> useUi_;
};

}  // namespace qeltest
