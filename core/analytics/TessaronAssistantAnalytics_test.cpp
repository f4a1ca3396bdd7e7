/*
 * Drives the assistant analytics through a subclass whose session id and time the test sets, and
 * checks what arrives at a core library double. In the sending tests a call goes through the real
 * event building and the shared core sender, and the test reads the request back from the log as
 * parsed JSON. The log has to exist before the call, because its constructor resets the senders
 * and points them at the double. The manual clock is shared by the whole process, so expectations
 * rest on time differences, not on absolute values.
 */
#include "core/analytics/TessaronAssistantAnalytics.h"

#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include "core/analytics/testsupport_analytics.h"
#include "core/runtime/Logger.h"
#include "tests/support/testsupport_LogCapture.h"

using namespace Tessaron::QELDesktopSDK;
using nlohmann::json;
using qeltest::analytics::CoreLibraryLog;
using qeltest::analytics::ManualClock;

namespace {

// Built directly instead of through GetInstance, so a test starts with an empty session map and
// leaves the singleton's records alone. Assigning `session` between calls acts like a switch to
// another SDK session.
class SessionAnalytics : public TessaronAssistantAnalytics {
 public:
  std::string session;
  QELString GetSessionId() override { return QELString(session); }

 protected:
  // Reads a static time, so it also works in tests that create no ManualClock; time then simply
  // stands still.
  std::int64_t NowNs() override { return ManualClock::NowNs(); }
};

// A captured line of that level whose message is exactly text.
bool HasLine(qeltest::LogCapture& capture, const std::string& level, const std::string& text) {
  const std::string all = capture.Text();
  // Messages are the last field of a line, so matching the end with its separator rejects a line
  // whose message merely ends in the same words.
  const std::string tail = " | " + text;
  size_t begin = 0;
  while (begin < all.size()) {
    size_t end = all.find("\r\n", begin);
    // The last line may lack its line break; it then runs to the end of the text.
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(begin, end - begin);
    // The length is compared before the subtraction, since an unsigned `line.size() - tail.size()`
    // would wrap for a line shorter than the tail.
    if (line.rfind(level + " | ", 0) == 0 && line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      return true;
    // Skips the two characters of the line break. After an unterminated last line this lands past
    // the end, which ends the loop.
    begin = end + 2;
  }
  return false;
}

JsonValue Parse(const std::string& text) {
  JsonValue v;
  // ASSERT_TRUE can't be used in a function that returns a value, so a bad literal is reported
  // with its text and the test goes on.
  EXPECT_TRUE(v.Parse(std::string_view(text))) << text;
  return v;
}

json Request(const qeltest::analytics::CoreMessage& m) {
  // Works on a copy and drops the API version, so that whole requests can be compared without
  // tying the tests to its value.
  json d = m.data;
  d.erase("_sdk_api_version");
  return d;
}

}  // namespace

TEST(TessaronAssistantAnalyticsTest, IsTheRegisteredSingleton) {
  TessaronAssistantAnalytics* a = TessaronAssistantAnalytics::GetInstance();
  ASSERT_NE(a, nullptr);
  // kGetOnly relies on the instance the first call made, so the order of the two calls matters.
  EXPECT_EQ(a, TessaronAssistantAnalytics::GetInstance(kGetOnly));
  EXPECT_EQ(a->GetName(), "TessaronAssistantAnalytics");
  EXPECT_EQ(a->GetPriority(), 106);
}

// The first period counts 1500 ms, the closed 8500 ms count nothing, and the second counts 100 +
// 150 ms, giving 1.75 s. Had the repeated StartTimer moved the start, the result would be 1.65.
TEST(TessaronAssistantAnalyticsTest, OpenTimeAccumulatesOverOpenPeriods) {
  ManualClock clock;
  SessionAnalytics a;
  a.session = "s1";
  a.StartTimer();
  clock.AdvanceMs(1500);
  a.StopTimer();
  a.StopTimer();  // closed already
  clock.AdvanceMs(8500);
  a.StartTimer();
  clock.AdvanceMs(100);
  a.StartTimer();  // open already: start stays
  clock.AdvanceMs(150);
  // Read while the panel is still open, so the running period is added to the stored one without a
  // StopTimer.
  EXPECT_DOUBLE_EQ(a.GetElapsedSeconds(), 1.75);

  // Open time is kept per session id: a session that was never started reads zero although "s1" is
  // still open.
  a.session = "other";
  EXPECT_DOUBLE_EQ(a.GetElapsedSeconds(), 0.0);
  a.session = "";
  a.StartTimer();
  EXPECT_DOUBLE_EQ(a.GetElapsedSeconds(), 0.0);
}

TEST(TessaronAssistantAnalyticsTest, AssistantStateEventReachesTheCoreLibraryWithTheSession) {
  ManualClock clock;
  CoreLibraryLog log(0);
  SessionAnalytics a;
  a.session = "sess-9";
  a.StartTimer();
  // Expected below as "1.234": the milliseconds are cut off, as rounding would give "1.235". The
  // duration of 12 is the caller's own argument and has nothing to do with this clock.
  clock.AdvanceNs(1234560000);  // 1.23456 s
  JsonValue location = Parse(R"({"left":1,"top":2,"width":300,"height":400})");
  JsonValue params = Parse(R"({"panel":"main"})");
  EXPECT_EQ(a.GenerateAssistantStateEvent("show", 12, "visible", &location, &params), 0);
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].method, "TrackEvent");
  // Key order is irrelevant for the request itself, but "location" and "api_parameters" are
  // strings holding JSON text. Their four-space indentation and alphabetical keys ("height" before
  // "left") must therefore match character by character.
  EXPECT_EQ(Request(messages[0]), json::parse(R"({"session_id":"sess-9","type":"C","scope":"C","duration":12,
      "facets":["component"],"component_name":"assistant_state","component_type":"waypoint",
      "component_attributes":{"state":"visible","api_name":"show","open_elapsed_time":"1.234",
        "location":"{\n    \"height\": 400,\n    \"left\": 1,\n    \"top\": 2,\n    \"width\": 300\n}",
        "api_parameters":"{\n    \"panel\": \"main\"\n}"}})"));
}

TEST(TessaronAssistantAnalyticsTest, AssistantStateAttributesTable) {
  // The open time is present in each row, while the other attributes are left out when they hold
  // nothing: an empty state or API name, empty parameters, or a location that lacks one of its
  // four numbers. 999999999 ns gives "0.999", again cut and not rounded up to "1.000".
  struct Case {
    const char* name;
    std::int64_t elapsedNs;
    const char* location;  // nullptr: none
    const char* params;
    const char* state;
    const char* api;
    json expected;
  } cases[] = {
      {"nothing optional", 0, nullptr, nullptr, "", "", json::parse(R"({"open_elapsed_time":"0.000"})")},
      {"location without height", 1001000000, R"({"left":1,"top":2,"width":3})", "{}", "s", "",
       json::parse(R"({"open_elapsed_time":"1.001","state":"s"})")},
      {"empty location", 999999999, "{}", "[]", "", "a",
       json::parse(R"({"open_elapsed_time":"0.999","api_name":"a"})")},
      {"parameters of other types", 2000000, "null", R"("text")", "", "",
       json::parse(R"({"open_elapsed_time":"0.002","api_parameters":"\"text\""})")},
  };
  for (const Case& c : cases) {
    // Clock, log and analytics are made anew for each row, so neither open time nor messages carry
    // over to the next.
    ManualClock clock;
    CoreLibraryLog log;
    SessionAnalytics a;
    a.session = "s";
    a.StartTimer();
    clock.AdvanceNs(c.elapsedNs);
    JsonValue location = c.location ? Parse(c.location) : JsonValue();
    JsonValue params = c.params ? Parse(c.params) : JsonValue();
    // A null pointer and a pointer to a JSON null are different inputs; the first and last rows
    // show that both leave the location out.
    a.GenerateAssistantStateEvent(c.api, 5, c.state, c.location ? &location : nullptr, c.params ? &params : nullptr);
    ASSERT_EQ(log.Messages().size(), 1u) << c.name;
    EXPECT_EQ(log.Messages()[0].data["component_attributes"], c.expected) << c.name;
  }
}

// The session stays empty here. The double would answer 0, so a 3 can only come from the check
// made before sending.
TEST(TessaronAssistantAnalyticsTest, WithoutSessionNothingIsSent) {
  CoreLibraryLog log;
  SessionAnalytics a;
  EXPECT_EQ(a.GenerateAssistantStateEvent("create", 1, "s", nullptr, nullptr), 3);
  ComponentEvent event;
  EXPECT_EQ(a.SendEvent(event), 3);
  EXPECT_TRUE(log.Messages().empty());
}

// The session stays empty, so the id has to come from the data. Values that are not strings are
// turned into integer text: -4.9 is cut to "-4", true becomes "1" and an object "0". 123456789012
// shows that ids beyond 32 bits survive. An empty string, another key or a "product_meta" that is
// not an object counts as no session and gives 3.
TEST(TessaronAssistantAnalyticsTest, TrackEventTakesTheParentSessionFromProductMeta) {
  struct Case {
    const char* data;
    int code;
    const char* session;
  } cases[] = {
      {R"({"product_meta":{"ADDIN_PARENT_SESSIONID":"p-1"}})", 0, "p-1"},
      {R"({"product_meta":{"ADDIN_PARENT_SESSIONID":123456789012}})", 0, "123456789012"},
      {R"({"product_meta":{"ADDIN_PARENT_SESSIONID":-4.9}})", 0, "-4"},
      {R"({"product_meta":{"ADDIN_PARENT_SESSIONID":true}})", 0, "1"},
      {R"({"product_meta":{"ADDIN_PARENT_SESSIONID":{"x":1}}})", 0, "0"},
      {R"({"product_meta":{"ADDIN_PARENT_SESSIONID":""}})", 3, nullptr},
      {R"({"product_meta":{"OTHER":"x"}})", 3, nullptr},
      {R"({"product_meta":"ADDIN_PARENT_SESSIONID"})", 3, nullptr},
      {"{}", 3, nullptr},
  };
  for (const Case& c : cases) {
    CoreLibraryLog log;
    SessionAnalytics a;
    ComponentEvent event;
    JsonValue data = Parse(c.data);
    EXPECT_EQ(a.TrackEvent(event, &data), c.code) << c.data;
    auto messages = log.Messages();
    // A row without a session expects no message, so it must stop before messages[0] is read.
    if (!c.session) {
      EXPECT_TRUE(messages.empty()) << c.data;
      continue;
    }
    ASSERT_EQ(messages.size(), 1u) << c.data;
    EXPECT_EQ(messages[0].data["session_id"], c.session) << c.data;
    EXPECT_EQ(messages[0].data["_moreData"], json::parse(c.data)) << c.data;
  }
}

// Values that count as empty (null, {}, 0, "", false) give an empty text. Trimming works on the
// serialised text, where a string is already wrapped in quotes, so the blanks inside "  a b "
// stay.
TEST(TessaronAssistantAnalyticsTest, JsonToTrimmedText) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {{"null", ""},          {"{}", ""},       {"0", ""},          {R"("")", ""}, {"false", ""},
               {R"("  a b ")", "\"  a b \""},         {"[1]", "[\n    1\n]"}, {"2.5", "2.5"}, {"true", "true"}};
  for (const Case& c : cases) EXPECT_EQ(TessaronAssistantAnalytics::JsonToTrimmedText(Parse(c.json)), c.text) << c.json;
}

// Routing of web-dialog events: core "TrackEvent" with the session, or SDK
// analytics without one.
TEST(TessaronAssistantAnalyticsTest, WebDialogRoutingTable) {
  // In these rows "close" goes to SDK analytics with or without a session. Analytics data that is
  // not empty goes there too, provided it has "product_meta" or there is a session. What remains
  // needs a session for the core "TrackEvent" and otherwise returns 3 with a warning. A state of
  // the wrong type is treated as an empty state.
  struct Case {
    const char* name;
    const char* session;
    const char* params;
    int result;
    const char* method;  // nullptr: nothing sent
    const char* record;  // "_msg" for SDK analytics
    const char* sessionSent;
    bool moreData;
    const char* logLevel;
    const char* logLine;
  } cases[] = {
      {"open with session", "s1", R"({"state":"open"})", 0, "TrackEvent", nullptr, "s1", false,
       "DEBUG", "GenerateQelWebDialogStateEvent: SendAnalyticsData; state=open"},
      {"open without session", "", R"({"state":"open"})", 3, nullptr, nullptr, nullptr, false,
       "WARN", "GenerateQelWebDialogStateEvent: missing session_id (no SDK session); state=open"},
      {"close without session", "", R"({"state":"close"})", 0, "SendSDKAnalytics", "TrackEvent", nullptr, false,
       "DEBUG", "GenerateQelWebDialogStateEvent: QELSDKAnalyticsAPI::TrackEvent (close); state=close"},
      {"close with session", "s1", R"({"state":"close"})", 0, "SendSDKAnalytics", "TrackEvent", nullptr, false,
       "DEBUG", "GenerateQelWebDialogStateEvent: QELSDKAnalyticsAPI::TrackEvent (close); state=close"},
      {"product meta without session", "",
       R"({"state":"open","lumaris_analytics_data":{"product_meta":{"k":"v"}}})", 0, "SendSDKAnalytics",
       "TrackEvent", nullptr, true, "DEBUG",
       "GenerateQelWebDialogStateEvent: QELSDKAnalyticsAPI::TrackEvent with lumaris_analytics_data; state=open"},
      {"parent session from product meta", "",
       R"({"state":"open","lumaris_analytics_data":{"product_meta":{"ADDIN_PARENT_SESSIONID":77}}})", 0,
       "SendSDKAnalytics", "TrackEvent", nullptr, true, "DEBUG",
       "GenerateQelWebDialogStateEvent: session_id from lumaris_analytics_data.product_meta.ADDIN_PARENT_SESSIONID"},
      {"analytics data without product meta, no session", "", R"({"state":"open","lumaris_analytics_data":{"a":1}})",
       3, nullptr, nullptr, nullptr, false, "WARN",
       "GenerateQelWebDialogStateEvent: missing session_id (no SDK session); state=open"},
      {"analytics data with session", "s2", R"({"state":"open","lumaris_analytics_data":{"a":1}})", 0,
       "SendSDKAnalytics", "TrackEvent", nullptr, true, "DEBUG",
       "GenerateQelWebDialogStateEvent: QELSDKAnalyticsAPI::TrackEvent with lumaris_analytics_data; state=open"},
      {"empty analytics data is absent", "s3", R"({"state":"shown","lumaris_analytics_data":{}})", 0, "TrackEvent",
       nullptr, "s3", false, "DEBUG", "GenerateQelWebDialogStateEvent: SendAnalyticsData; state=shown"},
      {"state of the wrong type", "", R"({"state":5})", 3, nullptr, nullptr, nullptr, false, "WARN",
       "GenerateQelWebDialogStateEvent: missing session_id (no SDK session); state="},
      {"parameters not an object", "", "[1,2]", 3, nullptr, nullptr, nullptr, false, "WARN",
       "GenerateQelWebDialogStateEvent: missing session_id (no SDK session); state="},
  };
  for (const Case& c : cases) {
    // Made before the call under test so that its lines are caught, and renewed per row so that an
    // earlier row's line can't satisfy this one.
    qeltest::LogCapture lines;
    CoreLibraryLog log;
    SessionAnalytics a;
    a.session = c.session;
    EXPECT_EQ(a.GenerateQelWebDialogStateEvent(Parse(c.params)), c.result) << c.name;
    EXPECT_TRUE(HasLine(lines, c.logLevel, c.logLine)) << c.name << ": " << c.logLine;
    EXPECT_FALSE(HasLine(lines, "ERROR", c.logLine)) << c.name;
    auto messages = log.Messages();
    if (!c.method) {
      EXPECT_TRUE(messages.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(messages.size(), 1u) << c.name;
    const json& d = messages[0].data;
    EXPECT_EQ(messages[0].method, c.method) << c.name;
    if (c.record) {
      EXPECT_EQ(d["_msg"], c.record) << c.name;
    } else {
      // Without "_msg" the message is a direct core event; SDK analytics names its record there.
      EXPECT_FALSE(d.contains("_msg")) << c.name;
    }
    if (c.sessionSent) {
      EXPECT_EQ(d["session_id"], c.sessionSent) << c.name;
    } else {
      // SDK analytics carries no "session_id", not even when a session is set or the log line says
      // one was taken from "product_meta".
      EXPECT_FALSE(d.contains("session_id")) << c.name;
    }
    EXPECT_EQ(d.contains("_moreData"), c.moreData) << c.name;
    if (c.moreData) {
      // Only this member is compared, so the row doesn't pin what else "_moreData" may hold.
      EXPECT_EQ(d["_moreData"]["lumaris_analytics_data"], json::parse(c.params)["lumaris_analytics_data"]) << c.name;
    }
    EXPECT_EQ(d["component_name"], "QelWebDialog") << c.name;
    EXPECT_EQ(d["component_type"], "waypoint") << c.name;
  }
}

TEST(TessaronAssistantAnalyticsTest, WebDialogEventCarriesItsParameters) {
  ManualClock clock;
  CoreLibraryLog log;
  SessionAnalytics a;
  a.session = "s1";
  JsonValue params = Parse(R"({"state":"open","duration":321,"url":"https://127.0.0.1/page",
      "dialog_display_at":"center","dialog_type":"modal","no_title":"true",
      "location":{"left":0,"top":0,"width":10,"height":20}})");
  EXPECT_EQ(a.GenerateQelWebDialogStateEvent(params), 0);
  ASSERT_EQ(log.Messages().size(), 1u);
  // The API name is fixed to "displayWebDialog" whatever the parameters say, and there is no
  // "open_elapsed_time": that belongs to the assistant panel's events.
  EXPECT_EQ(Request(log.Messages()[0]), json::parse(R"({"session_id":"s1","type":"C","scope":"C","duration":321,
      "facets":["component"],"component_name":"QelWebDialog","component_type":"waypoint",
      "component_attributes":{"state":"open","api_name":"displayWebDialog","dialog_display_at":"center",
        "url":"https://127.0.0.1/page","dialog_type":"modal","no_title":"true",
        "location":"{\n    \"height\": 20,\n    \"left\": 0,\n    \"top\": 0,\n    \"width\": 10\n}"}})"));

  // Its constructor resets the senders, so the next event goes to this double and not to the first
  // one, which is still alive.
  CoreLibraryLog second;
  JsonValue partial = Parse(R"({"state":"close","duration":"x","location":{"left":0,"top":0,"width":10}})");
  a.GenerateQelWebDialogStateEvent(partial);
  ASSERT_EQ(second.Messages().size(), 1u);
  json d = second.Messages()[0].data;
  // A duration that is not a number becomes 0. Unlike the assistant's attributes, absent dialog
  // fields are sent as empty strings, and a location without its height as the text "{}".
  EXPECT_EQ(d["duration"], 0);
  EXPECT_EQ(d["component_attributes"], json::parse(R"({"state":"close","api_name":"displayWebDialog",
      "dialog_display_at":"","url":"","location":"{}","dialog_type":"","no_title":""})"));
}

// The double answers 8 to both routes, the core "TrackEvent" and SDK analytics, and the code must
// reach the caller unchanged.
TEST(TessaronAssistantAnalyticsTest, FailingCoreLibraryOnlyReturnsItsCode) {
  CoreLibraryLog log(8);
  SessionAnalytics a;
  a.session = "s";
  EXPECT_EQ(a.GenerateAssistantStateEvent("hide", 1, "hidden", nullptr, nullptr), 8);
  JsonValue close = Parse(R"({"state":"close"})");
  EXPECT_EQ(a.GenerateQelWebDialogStateEvent(close), 8);
}

// Each StartTimer is followed by a StopTimer on the same thread, so however the threads
// interleave, the last operation closes the session. The clock doesn't move meanwhile, so the open
// periods add up to zero.
TEST(TessaronAssistantAnalyticsTest, TimersFromManyThreads) {
  ManualClock clock;
  SessionAnalytics a;
  a.session = "threads";
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        a.StartTimer();
        (void)a.GetElapsedSeconds();
        a.StopTimer();
      }
    });
  // The threads use `a` by reference and must end before it is read or destroyed.
  for (auto& th : threads) th.join();
  // Would show up as 0.01 s if the session had been left open.
  clock.AdvanceMs(10);
  EXPECT_DOUBLE_EQ(a.GetElapsedSeconds(), 0.0);  // closed, and the clock stood still while open
}
