/*
 * Checks the message path from registration to the JSON reply, using a handler class whose
 * callbacks echo, succeed, throw or build an array. The Reply helper runs ProcessMessage and
 * parses the text, so each test that uses it also proves the reply is JSON. Bad input, replaced or
 * removed handlers and direct lookups are covered as well.
 */
#include "core/runtime/LibraryMessageHandler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

using namespace Tessaron::QELDesktopSDK;

namespace {

class TestHandler : public LibraryMessageHandler {
 public:
  TestHandler() {
    RegisterHandler("Echo", CallbackRecord::Bind<&TestHandler::OnEcho>(this));
    RegisterHandler("Five", CallbackRecord::Bind<&TestHandler::OnFive>(this));
    RegisterHandler("Throws", CallbackRecord::Bind<&TestHandler::OnThrow>(this));
    RegisterHandler("Array", CallbackRecord::Bind<&TestHandler::OnArray>(this));
  }
  // Records what arrived, so a test can check the parsed input apart from the reply.
  int OnEcho(InOutArg* a) {
    lastInNull = a->inParams.IsNull();
    lastInText = a->inParams.ToStdString();
    lastMethod = a->method;
    a->outParams["echo"] = a->inParams;
    return 0;
  }
  // Its own "_returnCode" is replaced by the result.
  int OnFive(InOutArg* a) {
    a->outParams["_returnCode"] = JsonValue(5);
    return 0;
  }
  int OnThrow(InOutArg*) { throw std::runtime_error("boom"); }
  // Inserting without a key makes the output an array, which ProcessMessage must still turn into
  // an object to store the code.
  int OnArray(InOutArg* a) {
    a->outParams.Insert(JsonValue(1));
    return 4;
  }
  bool lastInNull = false;
  std::string lastInText;
  std::string lastMethod;
  using LibraryMessageHandler::handlers_;
};

nlohmann::json Reply(TestHandler& h, const std::string& msg, const std::string& data, bool* found = nullptr) {
  std::string reply;
  bool f = h.ProcessMessage(msg, data, reply);
  if (found) *found = f;
  return nlohmann::json::parse(reply);
}

TEST(LibraryMessageHandler, ReplyAlwaysCarriesTheReturnCode) {
  TestHandler h;
  bool found = true;
  std::string reply;
  // An unknown name returns false, yet the reply is filled in: code 2, indented by four spaces.
  EXPECT_FALSE(h.ProcessMessage("Unknown", "", reply));
  EXPECT_EQ(reply, "{\n    \"_returnCode\": 2\n}");
  EXPECT_EQ(Reply(h, "Five", "{}", &found), nlohmann::json({{"_returnCode", 0}}));
  EXPECT_TRUE(found);
  // The exception ends inside ProcessMessage; the caller sees -1 and a handler that was found.
  EXPECT_EQ(Reply(h, "Throws", "{}", &found), nlohmann::json({{"_returnCode", -1}}));
  EXPECT_TRUE(found);
  // A handler that made an array still gets an object reply.
  EXPECT_EQ(Reply(h, "Array", "")["_returnCode"], 4);
}

// Empty data reaches the handler as a null value; data that does not parse
// as the parser's failure result: a node of type Null, which writes "null".
TEST(LibraryMessageHandler, BadDataReachesTheHandlerAsTheParseResult) {
  TestHandler h;
  Reply(h, "Echo", "");
  EXPECT_TRUE(h.lastInNull);
  // Plain text, an object cut short, a byte that is not UTF-8, and 2000 open brackets that are
  // never closed.
  for (std::string data : {std::string("not json"), std::string("{\"a\":"), std::string("{\"a\":\"\xFF\"}"),
                           std::string(2000, '[')}) {
    nlohmann::json r = Reply(h, "Echo", data);
    // IsNull is false although the node writes "null", which is how a handler tells bad data from
    // empty data.
    EXPECT_FALSE(h.lastInNull) << data.substr(0, 20);
    EXPECT_EQ(h.lastInText, "null") << data.substr(0, 20);
    EXPECT_EQ(r["_returnCode"], 0);
  }
  Reply(h, "Echo", "{\"a\":1}");
  EXPECT_FALSE(h.lastInNull);
  EXPECT_EQ(h.lastMethod, "Echo");
}

TEST(LibraryMessageHandler, RepliesAreValidUtf8) {
  TestHandler h;
  // Valid JSON text may still carry text that is not UTF-8 once decoded
  // (a NUL) and the reply must stay JSON.
  nlohmann::json r = Reply(h, "Echo", R"({"s":"a\u0000b","e":"\u00e9"})");
  // The explicit length 3 is needed: without it the string would end at the NUL and hold only "a".
  EXPECT_EQ(r["echo"]["s"], std::string("a\0b", 3));
  EXPECT_EQ(r["echo"]["e"], "\xC3\xA9");
}

TEST(LibraryMessageHandler, RegisterReplacesRemovesAndResets) {
  TestHandler h;
  CallbackRecord rec = CallbackRecord::Bind<&TestHandler::OnFive>(&h);
  h.RegisterHandler("Echo", rec);
  EXPECT_FALSE(rec.IsSet());  // the passed record is reset
  std::string reply;
  h.ProcessMessage("Echo", "{}", reply);
  // No "echo" key in the reply shows that OnFive took the place of OnEcho.
  EXPECT_EQ(nlohmann::json::parse(reply), nlohmann::json({{"_returnCode", 0}}));

  CallbackRecord empty;
  h.RegisterHandler("Echo", empty);
  EXPECT_FALSE(h.HasHandler("Echo"));
  bool found = true;
  EXPECT_EQ(Reply(h, "Echo", "{}", &found)["_returnCode"], 2);
  EXPECT_FALSE(found);
}

TEST(LibraryMessageHandler, InvokeHandlerReportsFound) {
  TestHandler h;
  InOutArg arg;
  bool found = true;
  // InvokeHandler gives 0 for a missing name, while CallHandler below turns the same miss into
  // kRcNoHandler.
  EXPECT_EQ(LibraryMessageHandler::InvokeHandler(h.handlers_, "Nope", &arg, &found), 0);
  EXPECT_FALSE(found);
  EXPECT_EQ(LibraryMessageHandler::InvokeHandler(h.handlers_, "Nope", &arg, nullptr), 0);
  EXPECT_EQ(LibraryMessageHandler::InvokeHandler(h.handlers_, "Array", &arg, &found), 4);
  EXPECT_TRUE(found);
  int rc = 0;
  EXPECT_FALSE(h.CallHandler("Nope", arg, rc));
  EXPECT_EQ(rc, kRcNoHandler);
}

}  // namespace
