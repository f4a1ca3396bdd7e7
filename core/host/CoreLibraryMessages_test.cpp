/*
 * Checks which library each request reaches, what data arrives there and how the libraries are
 * loaded and let go. The tests send through the shared senders, the request helpers or the
 * exports, then read the doubles' own record of messages, inits, finalizes and callbacks. The
 * senders, the library path settings and the data folder cache outlive a single test, so the
 * fixture clears them on both sides of it. Two tests also close the circle, with the core double
 * calling back into this library's exports.
 */
#include "core/net/CoreLibraryMessages.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/host/Exports.h"
#include "core/host/QelUITaskHandler.h"
#include "core/host/testsupport_HostFakes.h"
#include "core/net/LibraryPathConfig.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/SdkFolders.h"
#include "core/host/testsupport_SiblingDoubles.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/testsupport_files.h"
#include "platform/win32/testsupport_wintrust.h"
#include "tests/doubles/signtool/TestPki.h"

namespace Tessaron::QELDesktopSDK {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The shared senders over both doubles, found through "slp.json" in the
// kit's data folder under a test root of known folders.
class CoreLibraryMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sender or cached folder left by an earlier test would still point into that test's
    // directories, so all three are dropped before the new files are placed.
    ReleaseLibrarySenders();
    ResetLibraryPathConfig();
    ResetSdkDataFolderCache();
    std::string data = root_.str() + "/RoamingAppData/Tessaron/QELSDK", kit = dir_.str() + "/kit";
    fs::create_directories(data);
    qeltest::PlaceDouble("QelSDKCore", "v2", kit);
    qeltest::PlaceDouble("LumarisCore", "v1", kit);
    // The mapping is keyed by the folder of the running test executable, whose "QEL" entry leads
    // to the kit folder with both doubles.
    std::string host = WideToUtf8String(HostExecutableFolder());
    qeltest::WriteFile(data + "/slp.json", json{{"ProductLibraryPath", {{host, {{"QEL", kit}}}}}}.dump());
    core_.Set({{"replies",
                {{"GetSessionId", {{"_returnCode", 0}, {"session_id", "S-42"}}},
                 {"GetProductInfo", {{"_returnCode", 0}, {"product_name", "Host"}}},
                 {"GetGroupInformation", {{"_returnCode", 0}, {"groups", json::array({"g1"})}}},
                 {"IsLumarisEnabledForAssistant", {{"_returnCode", 10}}}}}});
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the libraries are let go while their scripts and
    // folders still exist.
    ReleaseLibrarySenders();
    ResetLibraryPathConfig();
    ResetSdkDataFolderCache();
  }

  // Declaration order matters: the folder root takes its path from root_ and both scripts take
  // dir_, so the directories are built first and destroyed last.
  qeltest::TempDir dir_;
  qeltest::TempDir root_;
  qeltest::platform::ScopedFolderRoot folders_{root_.str()};
  qeltest::DoubleScript core_{"QelSDKCore", dir_};
  qeltest::DoubleScript lumaris_{"LumarisCore", dir_};
};

// The part before the dot picks the library, and a name without one goes to the core library.
TEST_F(CoreLibraryMessagesTest, RoutesByTargetName) {
  JsonValue data;
  EXPECT_EQ(SendLibraryMessage("GetSessionId", data), 0);
  EXPECT_EQ(data.Get("session_id").AsStdString(), "S-42");
  ASSERT_EQ(core_.Messages("GetSessionId").size(), 1u);
  EXPECT_EQ(core_.Messages("GetSessionId")[0]["data"], "");

  JsonValue sub;
  sub["eventName"] = "OnLumarisAvailable";
  EXPECT_EQ(SendLibraryMessage("LumarisCore.EventListener", sub), 0);
  EXPECT_EQ(lumaris_.Messages("EventListener").size(), 1u);
  EXPECT_TRUE(core_.Messages("EventListener").empty());

  JsonValue other;
  other["a"] = 1;
  // An unknown library gives 2, and so does a known one in the wrong case. The count below stays
  // at 1, so neither message fell through to the core library.
  EXPECT_EQ(SendLibraryMessage("Elsewhere.GetSessionId", other), 2);
  EXPECT_EQ(SendLibraryMessage("qelsdkcore.GetSessionId", other), 2);
  EXPECT_EQ(core_.Messages("GetSessionId").size(), 1u);
}

TEST_F(CoreLibraryMessagesTest, TheCoreLibrarysMessages) {
  std::string session;
  EXPECT_EQ(RequestSessionId(session), 0);
  EXPECT_EQ(session, "S-42");

  JsonValue product, groups;
  EXPECT_EQ(RequestProductInfo(session, product), 0);
  EXPECT_EQ(product.Get("product_name").AsStdString(), "Host");
  EXPECT_EQ(RequestGroupInformation(session, groups), 0);
  EXPECT_EQ(groups.Get("groups").Size(), 1u);
  EXPECT_EQ(RequestLumarisEnabledForAssistant(), 10);

  JsonValue prefs;
  prefs["analytics"] = false;
  EXPECT_EQ(NotifyDADialogShown(prefs), 0);
  EXPECT_EQ(NotifyDADialogShown(JsonValue()), 0);

  JsonValue event, more;
  event["event_name"] = "launch";
  more["extra"] = 1;
  EXPECT_EQ(TrackCoreEventJson(session, event, &more), 0);
  EXPECT_EQ(TrackCoreEventJson(session, event, nullptr), 0);
  // A null event is refused with 3 before anything is sent, which is why only two TrackEvent
  // messages are recorded below.
  EXPECT_EQ(TrackCoreEventJson(session, JsonValue(), &more), 3);

  JsonValue product_msg;
  product_msg["method"] = "tools/list";
  EXPECT_EQ(SendProductMessageToSession("S-7", product_msg), 0);

  const std::string v = "6.4.14.18";
  EXPECT_EQ(core_.Messages("GetProductInfo").at(0)["data"], (json{{"session_id", "S-42"}, {"_sdk_api_version", v}}));
  EXPECT_EQ(core_.Messages("GetGroupInformation").at(0)["data"]["session_id"], "S-42");
  EXPECT_EQ(core_.Messages("IsLumarisEnabledForAssistant").at(0)["data"], "");
  auto shown = core_.Messages("SetDADialogShown");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["data"],
            (json{{"DialogShown", true}, {"preferences", {{"analytics", false}}}, {"_sdk_api_version", v}}));
  EXPECT_EQ(shown[1]["data"], (json{{"DialogShown", true}, {"_sdk_api_version", v}}));
  auto tracked = core_.Messages("TrackEvent");
  ASSERT_EQ(tracked.size(), 2u);
  EXPECT_EQ(tracked[0]["data"], (json{{"event_name", "launch"},
                                      {"session_id", "S-42"},
                                      {"_moreData", {{"extra", 1}}},
                                      {"_sdk_api_version", v}}));
  EXPECT_FALSE(tracked[1]["data"].contains("_moreData"));
  // The method travels unchanged to the Lumaris library, with the session id added as
  // dst_session_id.
  EXPECT_EQ(lumaris_.Messages("SendProductMessage").at(0)["data"],
            (json{{"method", "tools/list"}, {"dst_session_id", "S-7"}, {"_sdk_api_version", v}}));
}

TEST_F(CoreLibraryMessagesTest, EventsComeBackToThisLibrary) {
  // The double finds this library's exports in the process, as it would the DLL's.
  static void* volatile keep[] = {reinterpret_cast<void*>(&ProcessMessage_QelSDKUI),
                                  reinterpret_cast<void*>(&FreeMessage_QelSDKUI)};
  // The volatile array keeps both exports referenced, so the linker cannot drop them before the
  // double looks them up.
  ASSERT_NE(keep[0], nullptr);
  EXPECT_EQ(SubscribeLibraryEvent("QelSDKCore", "OnOptInChange", false), 0);
  // The callback name is the library's prefix plus the event name; the double later calls back
  // under exactly this name.
  EXPECT_EQ(core_.Messages("EventListener").at(0)["data"],
            (json{{"eventName", "OnOptInChange"}, {"callback", "QelSDKUI.OnOptInChange"}, {"_sdk_api_version", "6.4.14.18"}}));
  JsonValue fire;
  fire["eventName"] = "OnOptInChange";
  fire["data"]["optIn"] = true;
  EXPECT_EQ(SendLibraryMessage("FireEvent", fire), 0);
  // The reply is written into the value passed in, so the number of callbacks the double made is
  // read from the same object.
  EXPECT_EQ(fire.Get("called").AsInt(), 1);
  auto callbacks = core_.Entries("callback");
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0]["callback"], "QelSDKUI.OnOptInChange");
  // The host message handler answered (with its own code) through the
  // library's ProcessMessage export.
  EXPECT_TRUE(callbacks[0]["reply"].contains("_returnCode"));

  EXPECT_EQ(SubscribeLibraryEvent("QelSDKCore", "OnOptInChange", true), 0);
  JsonValue again;
  again["eventName"] = "OnOptInChange";
  EXPECT_EQ(SendLibraryMessage("FireEvent", again), 0);
  EXPECT_EQ(again.Get("called").AsInt(), 0);
}

TEST_F(CoreLibraryMessagesTest, WorkerSubscribesAndTheKitsEventEndsTheSession) {
  static void* volatile keep[] = {reinterpret_cast<void*>(&ProcessMessage_QelSDKUI),
                                  reinterpret_cast<void*>(&FreeMessage_QelSDKUI)};
  ASSERT_NE(keep[0], nullptr);
  ASSERT_EQ(Initialize_QelSDKUI(), 0);
  // The worker's first task starts it; it subscribes to the session's end.
  JsonValue reply = qeltest::Send("ExecuteMessageFromUI", R"({"method": "sessionid", "id": 1, "_reply": true})");
  // With _reply true the call waits for the worker's result, so the subscription checked below has
  // already been recorded when it returns.
  EXPECT_EQ(qeltest::ReplyCode(reply), 0);
  EXPECT_EQ(reply.Get("result").AsStdString(), "S-42");
  auto subscriptions = core_.Messages("EventListener");
  ASSERT_EQ(subscriptions.size(), 1u);
  EXPECT_EQ(subscriptions[0]["data"]["eventName"], "OnUnInitialize");
  EXPECT_EQ(subscriptions[0]["data"]["callback"], "QelSDKUI.OnUnInitialize");

  JsonValue fire;
  fire["eventName"] = "OnUnInitialize";
  fire["data"]["session_id"] = "S-42";
  EXPECT_EQ(SendLibraryMessage("FireEvent", fire), 0);
  EXPECT_EQ(fire.Get("called").AsInt(), 1);
  // Get-only access shows that the handler still exists after the event and was not made anew by
  // this lookup.
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOnly);
  ASSERT_NE(tasks, nullptr);
  EXPECT_TRUE(tasks->IsQuitRequested());
  // The four default events are unsubscribed.
  int removed = 0;
  // Plain subscriptions carry no remove flag, so the default false leaves them out of the count.
  for (const auto& m : core_.Messages("EventListener"))
    if (m["data"].value("remove", false)) ++removed;
  EXPECT_EQ(removed, 4);
  // Ends the worker while the doubles are still loaded; TearDown releases the senders only
  // afterwards.
  Finalize_QelSDKUI();
}

TEST_F(CoreLibraryMessagesTest, SignedNewerCopyInTheCommonFolderIsPreferred) {
  std::string common = root_.str() + "/CommonProgramFiles/Tessaron/QelDesktopSDK/bin";
  std::string copy = qeltest::PlaceDouble("QelSDKCore", "v3", common);
  // The copy is signed with the test maker's certificate, which counts only while the test root is
  // installed as trusted below.
  ASSERT_TRUE(qeltest::platform::AppendFileSignature(copy, qeltest::SharedSignaturePki().signers.maker.certPem,
                                                qeltest::SharedSignaturePki().signers.maker.keyPem));
  qeltest::platform::SetTrustedRootCertificates({qeltest::SharedSignaturePki().RootPem()});
  JsonValue data;
  EXPECT_EQ(SendLibraryMessage("GetSessionId", data), 0);
  // The file and its signature stay as they are; only the trust is withdrawn, so the second half
  // depends on that alone.
  qeltest::platform::ResetTrustStore();
  EXPECT_EQ(core_.Messages("GetSessionId").at(0)["version"], "3.0.0.0");
  EXPECT_EQ(WideToUtf8String(GetCoreLibrarySender()->GetLoadedFolder()), common);

  // Without a trusted signature the chosen folder's copy is loaded.
  ReleaseLibrarySenders();
  JsonValue again;
  EXPECT_EQ(SendLibraryMessage("GetSessionId", again), 0);
  // Both copies write to one record, so the second load's message is at index 1.
  EXPECT_EQ(core_.Messages("GetSessionId").at(1)["version"], "2.0.0.0");
}

TEST_F(CoreLibraryMessagesTest, ReleaseFinalizesAndTheNextMessageLoadsAgain) {
  JsonValue data;
  EXPECT_EQ(SendLibraryMessage("GetSessionId", data), 0);
  // The sender is shared: asking twice gives the same object, and this copy keeps it alive through
  // the release.
  auto held = GetCoreLibrarySender();
  EXPECT_EQ(held, GetCoreLibrarySender());
  ReleaseLibrarySenders();
  // A holder keeps its sender (and library) until it lets go.
  EXPECT_TRUE(core_.Entries("finalize").empty());
  held.reset();
  // Dropping the last reference is what finalises the library, exactly once.
  EXPECT_EQ(core_.Entries("finalize").size(), 1u);
  // The next message gets a new sender, which loads and initialises again.
  EXPECT_EQ(SendLibraryMessage("GetSessionId", data), 0);
  EXPECT_EQ(core_.Entries("init").size(), 2u);
  EXPECT_EQ(core_.Messages("GetSessionId").size(), 2u);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
