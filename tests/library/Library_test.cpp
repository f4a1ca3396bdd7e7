// Loads the shared library as a host does and drives it through its exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

struct Exports {
  void* handle = nullptr;
  int (*initialize)() = nullptr;
  int (*finalize)() = nullptr;
  char* (*process)(const char*, const char*) = nullptr;
  void (*release)(char*) = nullptr;
};

Exports& Lib() {
  static Exports e = [] {
    Exports x;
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
  EXPECT_EQ(Lib().finalize(), 0);
  EXPECT_EQ(Lib().finalize(), 0);
  EXPECT_EQ(Lib().initialize(), 0);
  EXPECT_EQ(Lib().finalize(), 0);
  auto reply = nlohmann::json::parse(Send("Whatever", "not json"));
  EXPECT_EQ(reply["_returnCode"], 2);
}

}  // namespace
