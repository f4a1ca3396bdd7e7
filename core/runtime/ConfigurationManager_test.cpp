/*
 * Checks ConfigurationManager through real files: a test puts text into the settings or
 * environment file of the fixture's data folder, builds a manager as a local object instead of
 * through GetInstance, and compares what its getters return. A manager keeps what it has read, so
 * a file must be in place before the first getter that should see it, and a later change shows
 * only after a reload or a save that merges it. The defaults passed to the getters are often
 * picked so that a stored value and a missing key give different results.
 */
#include "core/runtime/ConfigurationManager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/runtime/FileUtils.h"
#include "core/runtime/testsupport_RuntimeFolders.h"

namespace Tessaron::QELDesktopSDK {
namespace {

constexpr ConfigScope kGlobal = ConfigScope::Global;
constexpr ConfigScope kRuntime = ConfigScope::Runtime;

// Gives the tests one data folder and short ways to write and age the files in it. The helpers
// keep no state of their own, so a test may build several managers over the same files.
class ConfigTest : public qeltest::RuntimeFolders {
 protected:
  std::string SettingsPath() const { return DataFolder() + "/QelSDKGlobal.config"; }
  void WriteSettings(const std::string& text) { qeltest::WriteFile(SettingsPath(), text); }
  void WriteEnv(const std::string& text) { qeltest::WriteFile(DataFolder() + "/qel.env", text); }
  // A different modification time than the last read, whatever the clock's resolution.
  void Touch(std::uint64_t unixSeconds) {
    // Must come after WriteSettings, since writing the file sets its modification time anew.
    SetFileModificationTime(W(SettingsPath()), UnixSecondsToFileTime(unixSeconds));
  }
  // The marker default tells a missing key apart from a stored value that is empty or not a
  // string, as both of those read as "".
  std::string Str(ConfigurationManager& c, const char* key, const char* def = "<default>", bool reload = false) {
    QELString out;
    c.GetString(out, key, kGlobal, reload, def);
    return out.ToStdString();
  }
};

TEST_F(ConfigTest, WithNoFileTheDefaultsHold) {
  ConfigurationManager c;
  // The stored default and the argument are both 0, so this line alone cannot show that the key
  // exists; the type check after it does.
  EXPECT_EQ(c.GetInt("LogLevel", kGlobal, false, 0), 0);
  EXPECT_TRUE(c.Get("LogLevel", kGlobal).IsNumber());
  // 30 and not the 5 passed in: a built-in default is a stored value and comes before the caller's
  // default.
  EXPECT_EQ(c.GetInt("CommunicationTimeOut", kGlobal, false, 5), 30);
  EXPECT_EQ(c.GetInt("ProxyCacheTime", kGlobal, false, 10), 10);
  EXPECT_EQ(Str(c, "aseURL"), "https://analytics.example.invalid/qel/v1/analytics/batch");
  EXPECT_EQ(Str(c, "FacetFilterWhitelistURL"), "https://analytics.example.invalid/api/v1/whitelist/");
  EXPECT_EQ(Str(c, "userPrefProfileURL", ""), "");
  EXPECT_EQ(c.GetConfigFileName(kGlobal).ToStdString(), SettingsPath());
  EXPECT_EQ(c.GetConfigFileName(ConfigScope::User).ToStdString(), "");
  // 7 and -1 lie outside the three scopes, so they must be refused before they index scopes_: a
  // read gives null and a write gives false.
  EXPECT_TRUE(c.Get("x", static_cast<ConfigScope>(7)).IsNull());
  EXPECT_FALSE(c.Set("x", JsonValue(1), static_cast<ConfigScope>(-1), false));
  EXPECT_FALSE(FileExists(W(SettingsPath())));  // reading never writes the file
}

TEST_F(ConfigTest, FileValuesWinAndReadAsTheirTypes) {
  WriteSettings(R"({"ProxyCacheTime": 0, "EnableDevTools": 0, "userPrefProfileURL": 5, "LogLevel": 3,
                   "CommunicationTimeOut": "45", "MCPIdleThresholdMin": "soon", "mcpRequestTimeout": 2.9e30,
                   "userPrefUpdateIntervalHour": -3, "morvel_env": "stage", "EnableUtilFallback": [1],
                   "EnableDevToolsText": "4", "ProxyPort": {"a": 1}})");
  ConfigurationManager c;
  EXPECT_EQ(c.GetInt("ProxyCacheTime", kGlobal, false, 10), 10);  // a positive default cannot be turned off
  // With a default of 0 the stored 0 is returned, so a switch whose default is off can be read as
  // off.
  EXPECT_EQ(c.GetInt("EnableDevTools", kGlobal, false, 0), 0);
  EXPECT_EQ(Str(c, "userPrefProfileURL", ""), "");                // not a string: empty, not the default
  EXPECT_EQ(c.GetInt("LogLevel", kGlobal, false, 0), 3);
  // Text, numeric or not, is a stored 0: a positive default wins, else 0.
  EXPECT_EQ(c.GetInt("CommunicationTimeOut", kGlobal, false, 30), 30);
  EXPECT_EQ(c.GetInt("MCPIdleThresholdMin", kGlobal, false, 5), 5);
  EXPECT_EQ(c.GetInt("EnableDevToolsText", kGlobal, false, 0), 0);
  // The default of -1 is what proves the point: a missing key would give -1, while stored text
  // gives 0.
  EXPECT_EQ(c.GetInt("EnableDevToolsText", kGlobal, false, -1), 0);
  EXPECT_EQ(c.GetInt("ProxyPort", kGlobal, false, -1), 0);
  EXPECT_EQ(c.GetInt("ProxyPort", kGlobal, false, 8080), 8080);
  // 2.9e30 is far above the 64-bit range, so the conversion must saturate; a plain cast of such a
  // double is undefined.
  EXPECT_EQ(c.GetInt("mcpRequestTimeout", kGlobal, false, 10000), INT64_MAX);
  // The clamp works on the saturated number: INT64_MAX is cut to the upper bound 600000, not
  // replaced by the default 10000.
  EXPECT_EQ(c.GetInt("mcpRequestTimeout", kGlobal, false, 10000, 1, 600000), 600000);
  EXPECT_EQ(c.GetInt("userPrefUpdateIntervalHour", kGlobal, false, 24), 24);
  EXPECT_EQ(c.GetInt("EnableUtilFallback", kGlobal, false, 0), 0);
  EXPECT_EQ(Str(c, "morvel_env"), "stage");
  EXPECT_TRUE(c.Has("morvel_env", kGlobal));
  EXPECT_FALSE(c.Has("absent", kGlobal));
}

TEST_F(ConfigTest, ReloadPicksUpChangesOnlyWhenAsked) {
  WriteSettings(R"({"assistantURL": "https://one.example.invalid", "keep": 1})");
  // The two reads get times 100 seconds apart, so the second version counts as changed even when
  // both writes fall within one clock tick.
  Touch(1600000000);
  ConfigurationManager c;
  EXPECT_EQ(Str(c, "assistantURL"), "https://one.example.invalid");
  WriteSettings(R"({"assistantURL": "https://two.example.invalid"})");
  Touch(1600000100);
  // Without the reload flag the value in memory is returned, although the file already names the
  // second address.
  EXPECT_EQ(Str(c, "assistantURL"), "https://one.example.invalid");
  EXPECT_EQ(Str(c, "assistantURL", "", true), "https://two.example.invalid");
  EXPECT_EQ(c.GetInt("keep", kGlobal, false, 0), 1);  // gone from the file, kept in memory
}

TEST_F(ConfigTest, BadFilesKeepTheDefaults) {
  // 52,428,800 opening braces and no closing one: the text is invalid and, taken literally, nested
  // that deep, so reading it must fail without using a stack frame for every brace.
  const std::string big(50 * 1024 * 1024, '{');
  const std::string cases[] = {"not json at all", "", "[1, 2, 3]", "\"text\"", big};
  for (const auto& text : cases) {
    WriteSettings(text);
    ConfigurationManager c;
    EXPECT_EQ(c.GetInt("CommunicationTimeOut", kGlobal, false, 5), 30) << text.substr(0, 20);
    EXPECT_EQ(c.GetInt("LogLevel", kGlobal, false, 0), 0);
  }
  // The last case left a regular file at this path, and a folder cannot be created until it is
  // gone.
  std::filesystem::remove(SettingsPath());
  std::filesystem::create_directories(SettingsPath());  // a folder where the file should be
  ConfigurationManager c;
  EXPECT_EQ(c.GetInt("CommunicationTimeOut", kGlobal, false, 5), 30);
  // Saving over the folder fails and leaves the folder and what it holds.
  qeltest::WriteFile(SettingsPath() + "/kept", "k");
  // Changes the value in memory only, so that the following save has something to write.
  EXPECT_TRUE(c.Set("LogLevel", JsonValue(2), kGlobal, false));
  EXPECT_FALSE(c.SaveConfig(kGlobal));
  EXPECT_EQ(qeltest::ReadFile(SettingsPath() + "/kept"), "k");
  // ".saving" is the suffix WriteFileAtomic uses for its temporary file; a failed save must not
  // leave one behind.
  EXPECT_FALSE(FileExists(W(SettingsPath() + ".saving")));
}

// A FIFO where the settings or the environment file should be reads as a
// missing file, at once.
TEST_F(ConfigTest, AFifoWhereAFileShouldBeReadsAsMissing) {
  std::filesystem::create_directories(DataFolder());
  ASSERT_EQ(::mkfifo(SettingsPath().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((DataFolder() + "/qel.env").c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer appears. The reads therefore run on their own
  // thread, where the test can time them instead of hanging with them.
  auto read = std::async(std::launch::async, [] {
    ConfigurationManager c;
    return std::make_pair(c.GetInt("CommunicationTimeOut", kGlobal, false, 5), c.GetEnvironment());
  });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the blocked opens return before failing.
    for (const std::string& f : {SettingsPath(), DataFolder() + "/qel.env"}) {
      // Read-write access makes this descriptor a writer too, which releases a reader stuck in
      // open; the non-blocking flag keeps this thread from getting stuck itself.
      int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK);
      // Holds the descriptor open for a moment so the released reader can get past its open.
      // Closing it afterwards gives that reader an end of file.
      read.wait_for(std::chrono::milliseconds(200));
      ::close(fd);
    }
    read.wait();
    FAIL() << "reading the settings waited for a peer";
  }
  auto [timeout, env] = read.get();
  // 30 is the built-in default and "prd" the environment of a missing file, so neither FIFO
  // contributed anything.
  EXPECT_EQ(timeout, 30);
  EXPECT_EQ(env, "prd");
}

TEST_F(ConfigTest, BookkeepingKeysInTheFileAreIgnored) {
  const std::string elsewhere = Root() + "/elsewhere.config";
  // The raw string is closed and reopened around the path, so the file names another settings file
  // through "_file".
  WriteSettings(R"({"_file": ")" + elsewhere + R"(", "_fileModTime": "abc", "_modified": true,
                   "_defaultLoaded": false, "LogLevel": 2})");
  ConfigurationManager c;
  EXPECT_EQ(c.GetInt("LogLevel", kGlobal, false, 0), 2);
  EXPECT_EQ(c.GetConfigFileName(kGlobal).ToStdString(), SettingsPath());
  EXPECT_FALSE(c.IsModified(kGlobal));
  // Saving is the real proof: if "_file" had been taken over, the value 4 would land in the other
  // file.
  EXPECT_TRUE(c.Set("LogLevel", JsonValue(4), kGlobal, true));
  EXPECT_FALSE(FileExists(W(elsewhere)));
  EXPECT_NE(qeltest::ReadFile(SettingsPath()).find("\"LogLevel\": 4"), std::string::npos);
}

TEST_F(ConfigTest, SaveWritesSortedIndentedWithoutBookkeepingAndKeepsKeysAddedOnDisk) {
  ConfigurationManager c;
  // 0 equals the built-in default, so Set sees no change, returns false and skips the save
  // although one was asked for.
  EXPECT_FALSE(c.Set("LogLevel", JsonValue(0), kGlobal, true));  // unchanged: nothing happens
  EXPECT_FALSE(FileExists(W(SettingsPath())));
  EXPECT_TRUE(c.Set("zeta", JsonValue("z"), kGlobal, false));
  EXPECT_TRUE(c.IsModified(kGlobal));
  // Another process adds a key meanwhile.
  WriteSettings(R"({"fromDisk": 7, "zeta": "disk"})");
  // The new time marks the file as changed since the manager last looked, so the save has to merge
  // it before writing.
  Touch(1600000200);
  EXPECT_TRUE(c.Set("alpha", JsonValue(1), kGlobal, true));
  EXPECT_FALSE(c.IsModified(kGlobal));
  const std::string saved = qeltest::ReadFile(SettingsPath());
  // 0xEF is the first byte of a UTF-8 byte order mark; the file must start without one.
  EXPECT_EQ(saved.find('\xEF'), std::string::npos);
  // As a substring this also covers "_fileModTime".
  EXPECT_EQ(saved.find("_file"), std::string::npos);
  EXPECT_EQ(saved.find("_modified"), std::string::npos);
  EXPECT_EQ(saved.find("_defaultLoaded"), std::string::npos);
  // The line break and four blanks check the indentation, and the key shows that built-in defaults
  // are written out along with the values set here.
  EXPECT_NE(saved.find("\n    \"CommunicationTimeOut\": 30"), std::string::npos);
  EXPECT_NE(saved.find("\"fromDisk\": 7"), std::string::npos);
  EXPECT_NE(saved.find("\"zeta\": \"z\""), std::string::npos);  // the value set here wins
  // A missing "zeta" would give npos and pass this comparison, so it relies on the check for
  // "zeta" just before it.
  EXPECT_LT(saved.find("\"alpha\""), saved.find("\"zeta\""));
  EXPECT_FALSE(FileExists(W(SettingsPath() + ".saving")));
  // The merge also reaches memory: the key is readable without asking for a reload.
  EXPECT_EQ(c.GetInt("fromDisk", kGlobal, false, 0), 7);
}

TEST_F(ConfigTest, RuntimeValuesAndTheIdentitySwitch) {
  WriteSettings(R"({"id_disabled": 5})");
  ConfigurationManager c;
  // SetString takes no scope; the read that follows shows that it writes to Runtime.
  EXPECT_TRUE(c.SetString("disableAuthForMcpExecute", "1"));
  EXPECT_EQ(c.Get("disableAuthForMcpExecute", kRuntime).TextRef(), "1");
  // Text "1" and number 1 are different values, so this counts as a change and replaces the type
  // as well.
  EXPECT_TRUE(c.SetInt("disableAuthForMcpExecute", 1, kRuntime));
  EXPECT_EQ(c.GetInt("disableAuthForMcpExecute", kRuntime, false, 0), 1);
  EXPECT_TRUE(c.IsIdDisabled());
  // The default 7 shows that a 1 is really stored in Runtime; a missing key would give 7, and the
  // file's own 5 is not what is returned.
  EXPECT_EQ(c.GetInt("id_disabled", kRuntime, false, 7), 1);
  c.SetIdDisabled(false);
  EXPECT_FALSE(c.IsIdDisabled());
  EXPECT_EQ(c.GetInt("id_disabled", kGlobal, false, 0), 5);  // the file scope is untouched
  // SetRaw reports whether the value changed, so the same call gives true and then false, and it
  // leaves the scope unmodified.
  EXPECT_TRUE(c.SetRaw("raw", JsonValue(1), kGlobal));
  EXPECT_FALSE(c.SetRaw("raw", JsonValue(1), kGlobal));
  EXPECT_FALSE(c.IsModified(kGlobal));
}

TEST_F(ConfigTest, EnvironmentFile) {
  // A null text means no file at all, as distinct from the empty file further down; both give
  // "prd".
  struct Case {
    const char* text;
    const char* env;
  } cases[] = {{nullptr, "prd"}, {"STG", "stg"}, {"dev\n", "dev"}, {"  dev \r\n", "dev"}, {"d", "dev"},
               {"s", "stg"},     {"prd", "prd"}, {"production", "prd"}, {"", "prd"}, {"\n", "prd"}};
  for (const auto& c : cases) {
    // Removes the file of the previous round, which the rounds without text would otherwise read.
    std::filesystem::remove(DataFolder() + "/qel.env");
    if (c.text) WriteEnv(c.text);
    ConfigurationManager cfg;
    EXPECT_EQ(cfg.GetEnvironment(), c.env) << (c.text ? c.text : "<missing>");
    // GetEnvironment also leaves its result in the Runtime scope under "DefaultEnv".
    EXPECT_EQ(cfg.Get("DefaultEnv", kRuntime).TextRef(), c.env);
  }
  EXPECT_TRUE(ConfigurationManager::IsKnownEnvironment("stg"));
  // The file reader accepts "STG" and turns it into "stg", but this check takes the exact
  // lower-case names only.
  EXPECT_FALSE(ConfigurationManager::IsKnownEnvironment("STG"));
}

TEST_F(ConfigTest, AddressesFollowTheEnvironment) {
  WriteEnv("dev");
  ConfigurationManager dev;
  QELString url;
  // A null version gives "r1", as the empty one does further down.
  dev.GetWebPanelURL(url, nullptr);
  // The dev environment shares the stg host and is told apart by the "env=dev" query alone.
  EXPECT_EQ(url.ToStdString(), "https://panels.stg.example.invalid/qel/qo-csi-panel-web/r1/index.html?env=dev");
  dev.GetConfigServiceURL(url);
  EXPECT_EQ(url.ToStdString(), "https://config.dev.example.invalid/config/v1");
  EXPECT_EQ(Str(dev, "aseURL"), "https://analytics.dev.example.invalid/qel/v1/analytics/batch");
  EXPECT_TRUE(dev.IsDevEnvironment());
  EXPECT_EQ(dev.GetDefaultMcpClientId().size(), 48u);

  WriteEnv("stg");
  ConfigurationManager stg;
  stg.GetWebPanelURL(url, "r7");
  EXPECT_EQ(url.ToStdString(), "https://panels.stg.example.invalid/qel/qo-csi-panel-web/r7/index.html");
  EXPECT_TRUE(stg.GetEnvironmentFromFile());
  // The file says "stg" by now, yet the first manager still answers for "dev": an environment once
  // read stays with its manager.
  EXPECT_NE(stg.GetDefaultMcpClientId(), dev.GetDefaultMcpClientId());

  WriteEnv("prd");
  WriteSettings(R"({"configSvcURL": "https://override.example.invalid/c"})");
  ConfigurationManager prd;
  prd.GetWebPanelURL(url, "");
  EXPECT_EQ(url.ToStdString(), "https://panels.example.invalid/qel/qo-csi-panel-web/r1/index.html");
  // A "configSvcURL" in the settings file takes the place of the address derived from the
  // environment.
  prd.GetConfigServiceURL(url);
  EXPECT_EQ(url.ToStdString(), "https://override.example.invalid/c");
}

TEST_F(ConfigTest, ReadsDuringReloadsFromOtherThreads) {
  WriteSettings(R"({"assistantURL": "https://a.example.invalid", "n": 1})");
  ConfigurationManager c;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        QELString out;
        // The readers never ask for a reload themselves, so what they see is swapped in by the
        // main thread while they read.
        c.GetString(out, "assistantURL", kGlobal, false, "");
        const std::string s = out.ToStdString();
        // Both complete addresses are valid at any moment; a mix or an empty string would mean a
        // read overlapped a reload.
        EXPECT_TRUE(s == "https://a.example.invalid" || s == "https://b.example.invalid") << s;
        c.GetInt("n", kGlobal, false, 0);
      }
    });
  for (int round = 0; round < 40; ++round) {
    WriteSettings(round % 2 ? R"({"assistantURL": "https://a.example.invalid", "n": 1})"
                            : R"({"assistantURL": "https://b.example.invalid", "n": 2})");
    // Every round gets its own second, so the reload that follows finds a changed file and
    // replaces the values again.
    Touch(1600000000 + round);
    c.Get("n", kGlobal, true);
    c.SetRaw("n", JsonValue(round), kGlobal);
  }
  // Must be set before joining, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
