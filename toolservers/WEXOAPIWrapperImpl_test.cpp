/*
 * Drives the process-wide wrapper through opening, querying and closing, and judges it by three
 * traces: the returned code, the calls the library double recorded, and the text in the wrapper's
 * own log. The wrapper is a singleton, so the fixture's InstallerDouble resets it before and after
 * each test; otherwise a session or a remembered library path would reach the next one. Within a
 * test the order matters: the library, the registry value and the script have to be in place
 * before Initialize, which is where the wrapper looks for them.
 */
#include "toolservers/WEXOAPIWrapperImpl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/win32/testsupport_modules.h"
#include "toolservers/testsupport_toolservers.h"

using namespace Tessaron::QELDesktopSDK;
using nlohmann::json;
using qeltest::toolservers::InstallerDouble;

namespace {

WEXOAPIWrapperImpl& Wrapper() { return WEXOAPIWrapperImpl::GetInstance(); }

// Widens unit by unit without decoding UTF-8, so it is right for ASCII paths only.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class WrapperTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the folders, registry and wrapper
  // state set up by this member last for one test body.
  InstallerDouble installer;
};

}  // namespace

// Follows one whole session through the registry route. The session id "s-42" is the thread to
// watch: the script hands it out in Initialize, and it has to come back in the query call and
// appear in the log.
TEST_F(WrapperTest, RegistryLibraryOpensASessionQueriesAndCloses) {
  std::string lib = installer.Place("full", installer.Root() + "/kit/libREDEDUZ.so", &installer.Trust().Maker());
  installer.SetRegistryValue(W(lib));
  installer.Script({{"session", "s-42"}, {"response", R"([{"name":"p"}])"}});
  EXPECT_EQ(Wrapper().Initialize("QEL-SDK", "2026", ""), 0);
  std::string response;
  EXPECT_EQ(Wrapper().QueryLocalMCPServers(response), 0);
  EXPECT_EQ(response, R"([{"name":"p"}])");
  EXPECT_EQ(Wrapper().Uninitialize(), 0);
  std::vector<json> calls = installer.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["call"], "Initialize");
  EXPECT_EQ(calls[0]["plc"], "QEL-SDK");
  EXPECT_EQ(calls[0]["release"], "2026");
  EXPECT_EQ(calls[0]["language"], "");
  // Every text the library returned went back to it.
  EXPECT_EQ(installer.CallNames(), (std::vector<std::string>{"Initialize", "ReleaseMemory", "QueryLocalMCPServers",
                                                             "ReleaseMemory", "Uninitialize"}));
  // Index 2 is the query: 0 is Initialize and 1 is the release of the session id text. If the
  // wrapper made another call before the query, this index would have to move.
  EXPECT_EQ(calls[2]["session"], "s-42");

  std::string log = installer.WrapperLog();
  // The log has to hold a timestamped line made of exactly 71 equals signs; the line break in the
  // pattern rules out a longer row.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] ={71}\n)"))) << log;
  EXPECT_TRUE(Has(log, "] [INFO] WEXOAPIWrapperImpl::Initialize: plc = \"QEL-SDK\", release = \"2026\", language = \"\"\n"))
      << log;
  EXPECT_TRUE(Has(log, "] [INFO] Load: WEXO SDK path = " + lib + "\n")) << log;
  EXPECT_TRUE(Has(log, "[INFO] WEXOAPIWrapperImpl::Initialize: session id = s-42")) << log;
  EXPECT_TRUE(Has(log, "[INFO] WEXOAPIWrapperImpl::QueryLocalMCPServers: API returned WEXO_API_STATUS_SUCCESS")) << log;
  EXPECT_TRUE(Has(log, "[INFO] WEXOAPIWrapperImpl::Initialize: WEXO SDK unloaded successfully")) << log;
  std::u16string logPath = Wrapper().GetLogFilePath();
  // The folder root comes from the test with forward slashes, while the wrapper appends its own
  // part with backslashes. The expected text is therefore mixed and differs from WrapperLogPath(),
  // which is spelled with forward slashes throughout.
  EXPECT_EQ(std::string(logPath.begin(), logPath.end()), installer.Root() + "/LocalAppData\\Tessaron\\WEXO\\WEXO_APIWrapper.log");
}

// Runs a table of situations, each one giving a status code and a fragment that the log must
// contain. The rows share one InstallerDouble, so the loop, not the fixture, resets the wrapper
// between them.
TEST_F(WrapperTest, StatusCodesOfTheWrapper) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<int()> act;
    int code;
    const char* logged;
  };
  const qeltest::PkiIdentity* maker = &installer.Trust().Maker();
  // A folder per case: a library left loaded is never overwritten.
  int caseIndex = 0;
  // Captures caseIndex by reference and reads it when a row's arrange step runs, not when the
  // table is built. The loop has raised it by then: the second row, the first to call this, places
  // its library in "kit2".
  auto registry = [&](const char* variant, const qeltest::PkiIdentity* signer) {
    std::string path = installer.Root() + "/kit" + std::to_string(caseIndex) + "/libREDEDUZ.so";
    installer.SetRegistryValue(W(installer.Place(variant, path, signer)));
  };
  auto init = [] { return Wrapper().Initialize("QEL-SDK", "2026", ""); };
  const std::vector<Case> cases = {
      {"3: no registry value and no fallback library", [] {}, init, 3,
       "[ERROR] WEXOAPIWrapperImpl::GetDllPath: Fallback DLL path does not exist: "},
      {"5: product line missing", [&] { registry("full", maker); }, [] { return Wrapper().Initialize("", "2026", ""); },
       5, "[ERROR] WEXOAPIWrapperImpl::Initialize: Either \"plc\" or \"release\" argument absent!"},
      {"5: release missing", [&] { registry("full", maker); }, [] { return Wrapper().Initialize("QEL", "", ""); }, 5,
       "argument absent!"},
      {"9: unsigned library", [&] { registry("full", nullptr); }, init, 9,
       "[ERROR] IsSignatureValid: Signature invalid at path = "},
      {"9: another company's signature", [&] { registry("full", &installer.Trust().Other()); }, init, 9,
       "[ERROR] VerifyCertificate failed!"},
      {"9: unsigned fallback library", [&] { installer.Place("full", installer.FallbackPath(), nullptr); }, init, 9,
       "Signature invalid at path = "},
      {"4: no initialisation export", [&] { registry("noinit", maker); }, init, 4,
       "[ERROR] WEXOAPIWrapperImpl::Initialize: Failed to obtain InitializeFunc handle!"},
      {"4: no query export",
       [&] {
         registry("noquery", maker);
         // An ASSERT inside this lambda leaves only the lambda. The test is marked as failed, but
         // the row's act step still runs.
         ASSERT_EQ(init(), 0);
       },
       [] {
         // Starts with a text other than the expected one, so the check below shows that the
         // failing query overwrote it. The session was opened before, which also shows that a
         // missing query export is noticed at the query and not at Initialize.
         std::string r = "x";
         int code = Wrapper().QueryLocalMCPServers(r);
         EXPECT_EQ(r, "");
         return code;
       },
       4, "Failed to obtain QueryLocalMCPServersFunc handle!"},
      {"4: no uninitialisation export",
       [&] {
         registry("nouninit", maker);
         ASSERT_EQ(init(), 0);
       },
       [] { return Wrapper().Uninitialize(); }, 4, "Failed to obtain UninitializeFunc handle!"},
      {"1: the library cannot be unloaded",
       [&] {
         registry("full", maker);
         ASSERT_EQ(init(), 0);
         // Armed only after the session is open, so that the failure is there for the unload
         // inside Uninitialize.
         qeltest::platform::FailNextFreeLibrary(ERROR_INVALID_HANDLE);
       },
       [] { return Wrapper().Uninitialize(); }, 1, "[ERROR] WEXOAPIWrapperImpl::Uninitialize: Unload failed!"},
      {"7: query without a session", [] {}, [] {
         std::string r;
         return Wrapper().QueryLocalMCPServers(r);
       },
       7, ""},
      {"7: closing without a session", [] {}, [] { return Wrapper().Uninitialize(); }, 7,
       "[ERROR] WEXOAPIWrapperImpl::Uninitialize: Not initialized!"},
      {"library's own refusal passes through", [&] {
         registry("full", maker);
         // 41 is none of the wrapper's own codes, so getting it back shows that the library's
         // answer is passed on unchanged.
         installer.Script({{"initialize", 41}});
       },
       init, 41, ""},
      {"query's 103 passes through", [&] {
         registry("full", maker);
         installer.Script({{"query", 103}, {"response", nullptr}});
         ASSERT_EQ(init(), 0);
       },
       [] {
         std::string r;
         return Wrapper().QueryLocalMCPServers(r);
       },
       103, "QueryLocalMCPServers: API returned error code 103"},
  };
  for (const Case& c : cases) {
    // Names the row in every failure reported inside this iteration, including those raised within
    // the arrange and act lambdas.
    SCOPED_TRACE(c.name);
    ++caseIndex;
    // The wrapper remembers the library path and the session, so without this a row would go on
    // using the library of the row before.
    Wrapper().Reset();
    installer.Script(json::object());
    // Removing a file that does not exist is not an error here, so rows that wrote no log or
    // placed no fallback library need no special handling. An old log left in place could satisfy
    // this row's check with an earlier row's message.
    std::filesystem::remove(installer.WrapperLogPath());
    std::filesystem::remove(installer.FallbackPath());
    c.arrange();
    EXPECT_EQ(c.act(), c.code) << c.name;
    EXPECT_TRUE(Has(installer.WrapperLog(), c.logged)) << c.name << "\n" << installer.WrapperLog();
    // Closes whatever the row left open. The result is ignored because many rows never open a
    // session or have closed it already, and then the answer is 7.
    Wrapper().Uninitialize();
  }
}

TEST_F(WrapperTest, FallbackLibraryOpensANonWEXOSession) {
  std::string lib = installer.Place("full", installer.FallbackPath(), &installer.Trust().Maker());
  EXPECT_EQ(Wrapper().Initialize("QEL-SDK", "2026", ""), 0);
  // The double records which export was called. A library found through the fallback folder is
  // opened through a different one than a library named by the registry.
  EXPECT_EQ(installer.CallNames().front(), "InitializeNonWEXOSession");
  std::string log = installer.WrapperLog();
  EXPECT_TRUE(Has(log, "GetDllPath: Failed to read registry, trying fallback to current directory!")) << log;
  EXPECT_TRUE(Has(log, "GetDllPath: Using fallback DLL path: " + lib + " . Treating it as a non-WEXO session")) << log;
  EXPECT_EQ(Wrapper().Uninitialize(), 0);
}

// Places a signed library at both locations, so the fallback would work if it were tried. The
// first half shows that the variable in the registry value is expanded; the second, that a
// registry value pointing nowhere ends in 3 although the fallback library is there.
TEST_F(WrapperTest, RegistryValueIsExpandedAndNeverFallsBack) {
  installer.Place("full", installer.Root() + "/LocalAppData/kit/libREDEDUZ.so", &installer.Trust().Maker());
  installer.Place("full", installer.FallbackPath(), &installer.Trust().Maker());
  installer.SetRegistryValue(u"%LOCALAPPDATA%\\kit\\libREDEDUZ.so");
  EXPECT_EQ(Wrapper().Initialize("QEL-SDK", "2026", ""), 0);
  EXPECT_TRUE(Has(installer.WrapperLog(), "Load: WEXO SDK path = " + installer.Root() + "/LocalAppData\\kit\\libREDEDUZ.so"))
      << installer.WrapperLog();
  EXPECT_EQ(Wrapper().Uninitialize(), 0);

  // Needed so that the changed registry value is read at all: the library path found in the first
  // half is kept until a reset.
  Wrapper().Reset();
  installer.SetRegistryValue(u"%LOCALAPPDATA%\\elsewhere\\libREDEDUZ.so");
  EXPECT_EQ(Wrapper().Initialize("QEL-SDK", "2026", ""), 3);
  std::string log = installer.WrapperLog();
  EXPECT_TRUE(Has(log, "GetDllPath: expanded Dll Path does not exist!")) << log;
  EXPECT_FALSE(Has(log, "fallback")) << log;
}

TEST_F(WrapperTest, SecondInitializeWhileOpenAnswers2WithoutLogging) {
  installer.Place("full", installer.FallbackPath(), &installer.Trust().Maker());
  ASSERT_EQ(Wrapper().Initialize("QEL-SDK", "2026", ""), 0);
  std::string before = installer.WrapperLog();
  EXPECT_EQ(Wrapper().Initialize("QEL-SDK", "2026", ""), 2);
  // Compares the whole log text, so a single added line of whatever kind would fail the test.
  EXPECT_EQ(installer.WrapperLog(), before);
  EXPECT_EQ(Wrapper().Uninitialize(), 0);
}

TEST_F(WrapperTest, FailedCloseForgetsTheSessionSoTheNextOneOpens) {
  installer.Place("full", installer.FallbackPath(), &installer.Trust().Maker());
  installer.Script({{"uninitialize", 6}});
  ASSERT_EQ(Wrapper().Initialize("QEL-SDK", "2026", ""), 0);
  EXPECT_EQ(Wrapper().Uninitialize(), 6);
  std::string r;
  // 7 instead of a library answer shows that the session was dropped even though closing it
  // returned 6.
  EXPECT_EQ(Wrapper().QueryLocalMCPServers(r), 7);
  // Puts the default script back, without the refusal, so that the second round can end with 0.
  installer.Script(json::object());
  EXPECT_EQ(Wrapper().Initialize("QEL-SDK", "2026", ""), 0);
  EXPECT_EQ(Wrapper().QueryLocalMCPServers(r), 0);
  EXPECT_EQ(Wrapper().Uninitialize(), 0);
}

TEST_F(WrapperTest, SelfUpdateOfTheInstallerRefusesToLoad) {
  installer.Place("full", installer.FallbackPath(), &installer.Trust().Maker());
  // The wrapper takes a program name from this file and refuses to load while a process of that
  // name runs. The file's presence alone does not block, as the second half shows.
  std::string lockFile = installer.Root() + "/ProgramData/Tessaron/WEXO/QoWEXOInstaller.run.lock";
  std::filesystem::create_directories(std::filesystem::path(lockFile).parent_path());
  // The test program itself stands for the running updater.
  qeltest::WriteFile(lockFile, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(Wrapper().Initialize("QEL-SDK", "2026", ""), 8);
  EXPECT_TRUE(Has(installer.WrapperLog(), "[INFO] Load: Self-update is running"));
  EXPECT_TRUE(installer.Calls().empty()) << "the library was loaded";
  // An updater that is not running does not block.
  qeltest::WriteFile(lockFile, "QoWEXOInstallerNotRunning.exe");
  // There is no Reset in between: a refusal with 8 leaves nothing behind that would stop the next
  // attempt, and the lock file is looked at again.
  EXPECT_EQ(Wrapper().Initialize("QEL-SDK", "2026", ""), 0);
  EXPECT_EQ(Wrapper().Uninitialize(), 0);
}
