// Loads the shared library as a host does and drives it through its exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

// The pointers stay null when the load or a lookup fails, so tests assert on handle before they
// call through the others.
struct Exports {
  void* handle = nullptr;
  int (*initialize)() = nullptr;
  int (*finalize)() = nullptr;
  char* (*process)(const char*, const char*) = nullptr;
  void (*release)(char*) = nullptr;
};

// Loads the library on first use; a function-local static is initialised once even when threads
// race to it. Nothing closes the handle, so tests that run in the same process share one loaded
// library and whatever state earlier tests left in it.
Exports& Lib() {
  static Exports e = [] {
    Exports x;
    // RTLD_NOW resolves undefined functions at load, so a missing one fails here and not in the
    // middle of a later call. RTLD_LOCAL keeps the library's symbols out of the global scope,
    // which leaves dlsym on this handle as the way to reach them.
    x.handle = dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!x.handle) return x;
    x.initialize = reinterpret_cast<int (*)()>(dlsym(x.handle, "Initialize_QelSDKUI"));
    x.finalize = reinterpret_cast<int (*)()>(dlsym(x.handle, "Finalize_QelSDKUI"));
    x.process = reinterpret_cast<char* (*)(const char*, const char*)>(dlsym(x.handle, "ProcessMessage_QelSDKUI"));
    x.release = reinterpret_cast<void (*)(char*)>(dlsym(x.handle, "FreeMessage_QelSDKUI"));
    return x;
  }();
  return e;
}

// Copies the reply before releasing it, because the buffer must go back through the library's own
// free function. A null reply becomes "(null)", which matches no expected text, and release then
// receives the null.
std::string Send(const char* name, const char* data) {
  char* r = Lib().process(name, data);
  std::string s = r ? r : "(null)";
  Lib().release(r);
  return s;
}

TEST(Library, ExportsExactlyTheFourFunctions) {
  ASSERT_NE(Lib().handle, nullptr) << dlerror();
  EXPECT_NE(Lib().initialize, nullptr);
  EXPECT_NE(Lib().finalize, nullptr);
  EXPECT_NE(Lib().process, nullptr);
  EXPECT_NE(Lib().release, nullptr);
  // Internal symbols stay hidden.
  EXPECT_EQ(dlsym(Lib().handle, "_ZN8Tessaron13QELDesktopSDK9JsonValueC1Ev"), nullptr);
}

TEST(Library, UnknownMessageWithoutInitializeAnswersTwoIndented) {
  ASSERT_NE(Lib().handle, nullptr);
  // An earlier test in the same process may have initialised the library, so it is finalised first
  // to get the state this test is about.
  Lib().finalize();
  EXPECT_EQ(Send("NoSuchMessage", nullptr), "{\n    \"_returnCode\": 2\n}");
}

TEST(Library, NullNameGivesNullAndFreeOfNullIsHarmless) {
  ASSERT_NE(Lib().handle, nullptr);
  EXPECT_EQ(Lib().process(nullptr, "{}"), nullptr);
  Lib().release(nullptr);
}

TEST(Library, InitializeFinalizeAndRestart) {
  ASSERT_NE(Lib().handle, nullptr);
  // Finalize must return 0 also when it is repeated without an Initialize between the calls.
  EXPECT_EQ(Lib().finalize(), 0);
  EXPECT_EQ(Lib().finalize(), 0);
  EXPECT_EQ(Lib().initialize(), 0);
  EXPECT_EQ(Lib().finalize(), 0);
  // After the last Finalize a message still gets an answer. The parse throws on a reply that is
  // not JSON, which fails the test.
  auto reply = nlohmann::json::parse(Send("Whatever", "not json"));
  EXPECT_EQ(reply["_returnCode"], 2);
}

// The whole text is compared, so a change of indentation or line breaks fails as well as a change
// of the code.
constexpr const char* kNoHandlerReply = "{\n    \"_returnCode\": 2\n}";

// nlohmann rejects text that is not valid UTF-8, so a reply that parses is
// valid UTF-8 JSON.
void ExpectNoHandlerReply(const char* name, const std::string& data, const std::string& label) {
  char* r = Lib().process(name, data.c_str());
  // A failed ASSERT returns from this helper alone, so a loop that calls it goes on with its next
  // case. It also keeps the null from reaching the string below.
  ASSERT_NE(r, nullptr) << label;
  std::string reply = r;
  Lib().release(r);
  EXPECT_EQ(reply, kNoHandlerReply) << label;
  EXPECT_TRUE(nlohmann::json::accept(reply)) << label;
}

// Repeats open and close around inner: depth 2 with "[", "" and "]" gives "[[]]". The reserve is
// exact, so 100000 objects take 100000 * (5 + 1) + 1 = 600001 bytes without growing.
std::string Nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Library, NullAndEmptyArguments) {
  ASSERT_NE(Lib().handle, nullptr);
  // A null name gives null whatever the data is, while an empty name still counts as a name and
  // gets a reply.
  EXPECT_EQ(Lib().process(nullptr, nullptr), nullptr);
  EXPECT_EQ(Lib().process(nullptr, ""), nullptr);
  EXPECT_EQ(Send("", nullptr), kNoHandlerReply);
  EXPECT_EQ(Send("", ""), kNoHandlerReply);
  EXPECT_EQ(Send("NoSuchMessage", ""), kNoHandlerReply);
  EXPECT_EQ(Send("NoSuchMessage", "{}"), kNoHandlerReply);
}

TEST(Library, BadMessageDataGivesAClearReply) {
  ASSERT_NE(Lib().handle, nullptr);
  // Valid and malformed data are mixed on purpose: with no handler for the name, all rows expect
  // the same reply. The 100000-deep rows could exhaust the stack of a parser that recurses once
  // per level without a limit.
  struct Case {
    const char* label;
    std::string data;
  } cases[] = {
      {"not JSON", "this is not json"},
      {"truncated object", "{\"a\": [1, 2, {\"b\": \"c"},
      {"truncated escape", "{\"a\": \"\\u12"},
      {"raw invalid UTF-8 in a string", "{\"a\": \"\xC3\x28 \xFF\xFE\"}"},
      {"raw invalid UTF-8 outside strings", "{\"a\": 1 \xFF}"},
      {"lone surrogate escape", "{\"a\": \"\\ud800\"}"},
      {"overlong encoding", "{\"a\": \"\xC0\xAF\"}"},
      {"NUL escapes", "{\"a\\u0000\": \"x\\u0000y\"}"},
      {"numbers beyond 64 bits", "{\"n\": 123456789012345678901234567890, \"m\": -1e308, \"u\": 18446744073709551616}"},
      {"number beyond double", "{\"n\": 1e999}"},
      {"NaN literal", "{\"n\": NaN}"},
      {"arrays 100000 deep", Nested(100000, "[", "", "]")},
      {"objects 100000 deep", Nested(100000, "{\"a\":", "1", "}")},
      {"unclosed 100000 deep", std::string(100000, '[')},
      {"deepest accepted", Nested(1000, "[", "", "]")},
      {"one past the deepest", Nested(1001, "[", "", "]")},
  };
  for (const auto& c : cases) ExpectNoHandlerReply("NoSuchMessage", c.data, c.label);
  // A name that is not UTF-8 is only a name that has no handler.
  ExpectNoHandlerReply("Bad\xFF\xFEName", "{}", "invalid UTF-8 name");
  // The temporary string lives until the end of the full expression, so the pointer from c_str()
  // is valid for the whole call.
  ExpectNoHandlerReply(std::string(100000, 'N').c_str(), "{}", "long name");
}

TEST(Library, HundredMegabyteMessage) {
#ifdef QEL_TSAN
  // The skip returns from the test body, so the large string is never built in that configuration.
  GTEST_SKIP() << "single-threaded; too slow under the thread sanitizer";
#endif
  ASSERT_NE(Lib().handle, nullptr);
  std::string data = "{\"blob\": \"";
  // 100 * 1024 * 1024 is 104857600 bytes for the string value alone.
  data.append(100u * 1024 * 1024, 'x');
  data.append("\", \"n\": [1, 2, 3]}");
  ExpectNoHandlerReply("NoSuchMessage", data, "100 MB string");
  // Overwriting the closing brace in place gives a second, malformed message of the same size
  // without building it again.
  data.back() = ',';  // no longer JSON
  ExpectNoHandlerReply("NoSuchMessage", data, "100 MB truncated");
}

TEST(Library, ConcurrentFirstMessages) {
  ASSERT_NE(Lib().handle, nullptr);
  Lib().finalize();
  // The threads spin on this flag until all eight exist, so that their first messages overlap
  // instead of arriving one by one.
  std::atomic<bool> go{false};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        char* r = Lib().process("NoSuchMessage", "{\"i\": 1}");
        // The reply is compared before it is handed over, since the other thread frees it.
        if (r && std::string(r) == kNoHandlerReply) ++good;
        // Replies may be freed on any thread; hand this one to another.
        std::thread([r] { Lib().release(r); }).join();
      }
    });
  }
  go = true;
  // The joins must come before good is read and before the locals go, because the threads hold
  // references to them.
  for (auto& t : threads) t.join();
  // 8 threads with 50 messages each make 400; a lower count means that some reply was null or
  // differed.
  EXPECT_EQ(good.load(), 8 * 50);
  EXPECT_EQ(Lib().finalize(), 0);
}

TEST(Library, RepeatedInitializeAndFinalize) {
  ASSERT_NE(Lib().handle, nullptr);
  // Each round calls Initialize twice but Finalize once, and the next round must be able to start
  // again from there.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Lib().initialize(), 0);
    EXPECT_EQ(Lib().initialize(), 0);
    EXPECT_EQ(Send("NoSuchMessage", nullptr), kNoHandlerReply);
    EXPECT_EQ(Lib().finalize(), 0);
  }
}

}  // namespace
