/*
 * Checks MessageSender against a fake other side made of plain functions. They share globals
 * because a C function pointer carries no state; each test sets what it needs before sending.
 */
#include "core/net/MessageSender.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace Tessaron::QELDesktopSDK {
namespace {

std::string g_lastMethod, g_lastData, g_reply;
bool g_replyNull = false;
int g_freed = 0;
bool g_freedNull = false;

char* Process(const char* msg, const char* data) {
  g_lastMethod = msg;
  g_lastData = data;
  if (g_replyNull) return nullptr;
  // One extra byte holds the terminator. The buffer comes from malloc because Free returns it with
  // std::free.
  char* r = static_cast<char*>(std::malloc(g_reply.size() + 1));
  std::memcpy(r, g_reply.c_str(), g_reply.size() + 1);
  return r;
}
void Free(char* r) {
  ++g_freed;
  g_freedNull = r == nullptr;
  std::free(r);
}

TEST(MessageSenderTest, SendsTextAndReadsTheReturnCode) {
  MessageSender s;
  JsonValue in, out;
  in["a"] = 1;
  EXPECT_FALSE(s.IsBound());
  // 8 means that no function is bound, as opposed to 2 for a call that brought no usable reply.
  EXPECT_EQ(s.SendMessage("M", in, out), 8);

  s.SetFunctions(&Process, &Free);
  EXPECT_TRUE(s.IsBound());
  g_replyNull = false;
  g_reply = R"({"_returnCode": 4, "v": "x"})";
  g_freed = 0;
  EXPECT_EQ(s.SendMessage("M", in, out), 4);
  EXPECT_EQ(g_lastMethod, "M");
  EXPECT_EQ(g_lastData, in.ToStdString(true));
  EXPECT_EQ(out.Get("v").AsStdString(), "x");
  EXPECT_TRUE(out.HasMember("_returnCode"));
  EXPECT_EQ(g_freed, 1);

  // No reply buffer: the empty reply, hence 2; FreeMessage still runs.
  g_replyNull = true;
  EXPECT_EQ(s.SendMessage("M", in, out), 2);
  EXPECT_EQ(g_freed, 2);
  EXPECT_TRUE(g_freedNull);

  s.SetFunctions(nullptr, nullptr);
  EXPECT_EQ(s.SendMessage("M", in, out), 8);
}

TEST(MessageSenderTest, WithoutFreeMessageTheReplyIsLeftToTheOtherSide) {
  MessageSender s;
  // Static, so the lambda can use it without a capture; only a captureless lambda converts to a
  // function pointer.
  static std::string kept = R"({"_returnCode": 0})";
  s.SetFunctions([](const char*, const char*) -> char* { return kept.data(); }, nullptr);
  JsonValue out;
  EXPECT_EQ(s.SendMessage("M", JsonValue(), out), 0);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
