// A token passed through every message path of the host handler and the task
// worker, with logging at its most detailed level, never reaches the log.
#include <gtest/gtest.h>

#include "core/host/Exports.h"
#include "core/host/QelSDKUIMessageHandler.h"
#include "core/host/QelUITaskHandler.h"
#include "core/host/testsupport_HostFakes.h"
#include "core/runtime/testsupport_RuntimeFolders.h"
#include "tests/support/testsupport_Common.h"

using namespace Tessaron::QELDesktopSDK;
using qeltest::HostCallback;
using qeltest::ReplyCode;
using qeltest::Send;

namespace {

// Distinctive enough that finding it in a log can only mean the token itself was written.
constexpr const char* kToken = "eyJSECRETtoken0123456789";

class TokenRedaction : public qeltest::RuntimeFolders {};

TEST_F(TokenRedaction, NoMessagePathLogsTheToken) {
  // The fakes are declared before the scoped objects that refer to them, so they are destroyed
  // after those.
  qeltest::FakeServices services;
  qeltest::FakeEntryPoints ui;
  qeltest::CaptureLog log;
  qeltest::ScopedHostFakes scopedServices(services);
  qeltest::ScopedHostLogFile realLogFile(nullptr);  // the runtime's log file target
  qeltest::ScopedFakeEntryPoints scopedUi(&ui);
  // The callback recorder is shared by the whole process, so it is cleared before and after the
  // test.
  HostCallback::Get().Reset();
  services.ints["1:LogLevel"] = 6;
  services.accessToken = kToken;
  const std::string tok = kToken;
  // The host's answers carry the token too.
  HostCallback::Get().reply = [tok](const std::string&, const JsonValue&) {
    // Three shapes at once: a named field, a header inside an array and a plain bearer string, so
    // redaction by field name alone would not pass.
    return R"({"_returnCode": 0, "access_token": ")" + tok + R"(", "headers": ["Authorization: Bearer )" + tok +
           R"("], "auth": "Bearer )" + tok + R"("})";
  };
  services.sibling["GetProductInfo"] = [tok](JsonValue& d) {
    d["productLineName"] = "P";
    d["idToken"] = tok;
    return 0;
  };
  // Added before initialisation so that the startup lines are captured as well.
  Logger::GetInstance(kGetOrCreate)->AddTarget("capture", &log, false);
  ASSERT_EQ(Initialize_QelSDKUI(), 0);
  // At a lower level the token could be missing merely because the detailed lines were not
  // written.
  ASSERT_EQ(Logger::GetInstance(kGetOnly)->GetLevel(), 6);
  QelSDKUIMessageHandler::GetInstance(kGetOnly)->SetSyncWaitTimeoutMs(5000);
  Send("CallbackRegister", HostCallback::RegisterData("host"));

  // A fragment without outer braces, so it can be spliced into objects at different depths.
  const std::string withToken = R"("access_token": ")" + tok + R"(", "accessToken": ")" + tok +
                                R"(", "headers": {"Authorization": "Bearer )" + tok + R"("})";
  // Each entry is a message name and its JSON. Several requests appear both with and without
  // `_reply`, so that both ways of answering are covered.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"DisplayWebDialog", R"({"url": "u", "width": 2, "height": 2, "session_id": "s", "accesstoken": ")" + tok +
                               R"(", "productLineName": "P"})"},
      {"DisplayWebDialog", R"({"url": "u", "width": 2, "height": 2, "_skip": true, "accesstoken": ")" + tok + "\"}"},
      {"ExecuteMessageFromUI", R"({"method": "hostCommand", "id": 1, )" + withToken + "}"},
      {"ExecuteMessageFromUI", R"({"method": "hostCommand", "id": 2, "_reply": true, )" + withToken + "}"},
      {"ExecuteMessageFromUI", R"({"method": "accesstoken", "id": 3, "_reply": true})"},
      {"ExecuteMessageFromUI", R"({"method": "accesstoken", "id": 4})"},
      {"ExecuteMessageFromUI", R"({"method": "productinfo", "id": 5, "_reply": true})"},
      {"ExecuteMessageFromUI", R"({"method": "mcpToken", "id": 6, "_reply": true, "args": {)" + withToken + "}}"},
      {"OnUserUpdated", "{" + withToken + "}"},
      {"OnLumarisAvailable", "{" + withToken + "}"},
      {"UpdateMCPServer", "{" + withToken + "}"},
      {"InternalMessage", R"({"SetMcpAuthBypass": 1, )" + withToken + "}"},
      {"HandleProductMessage", R"({"method": "mcpExecute", "id": 7, "src_session_id": "peer", "params": {"args": {)" +
                                   withToken + "}}}"},
      {"Panel", R"({"_action": "known", )" + withToken + "}"},
      {"CallbackRegister", HostCallback::RegisterData("host")},
  };
  for (const auto& [name, data] : messages) {
    JsonValue reply = Send(name, data);
    EXPECT_TRUE(reply.HasMember("_returnCode")) << name;
    // Lets the worker finish what this message queued before the next one is sent; no worker at
    // all counts as idle.
    ASSERT_TRUE(qeltest::WaitFor([] {
      QelUITaskHandler* t = QelUITaskHandler::GetInstance(kGetOnly);
      return !t || t->IsIdle();
    }));
  }
  // The token did travel: the host got it back where it asked for it.
  bool delivered = false;
  for (const auto& m : HostCallback::Get().Messages())
    if (m.msg == "ExecuteMessageFromUIReply" && m.data.Get("result").AsStdString() == tok) delivered = true;
  // If the token had been dropped on the way, the log searches below would pass without proving
  // anything.
  EXPECT_TRUE(delivered);
  // With `_reply` set the token comes back in the reply itself, a second path that must carry it
  // unredacted.
  JsonValue syncToken = Send("ExecuteMessageFromUI", R"({"method": "accesstoken", "id": 8, "_reply": true})");
  EXPECT_EQ(syncToken.Get("result").AsStdString(), tok);

  // The file is read only after finalisation, so lines written during shutdown are searched too.
  Finalize_QelSDKUI();
  const std::string text = qeltest::ReadFile(DataFolder() + "/Log/QelSdkUI.log");
  // Together with the next check this requires both logs to exceed 1000 characters, so neither
  // search runs over a nearly empty text.
  EXPECT_EQ(text.size() > 1000, log.Text().size() > 1000);
  EXPECT_GT(text.size(), 1000u);
  EXPECT_EQ(log.Text().find(kToken), std::string::npos);
  // These two lines show that parameters and synchronous results were really logged, the places
  // where a token would appear.
  EXPECT_NE(text.find("DisplayWebDialog: inOutArg.inParams="), std::string::npos);
  EXPECT_NE(text.find("WaitForSyncResult: Got result"), std::string::npos);
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  HostCallback::Get().Reset();
}

}  // namespace
