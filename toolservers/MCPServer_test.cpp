/*
 * Checks the parts of MCPServer that need no running process: turning a configuration entry into
 * fields, merging a later entry into them, caching a compliance result, telling remote addresses
 * from local ones, and finding the executable. Most tests run a table of inputs, so a new rule
 * usually means a new row. Nothing is launched here; the executables that are created serve only
 * to be found.
 */
#include "toolservers/MCPServer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/testsupport_LogCapture.h"
#include "tests/support/testsupport_Common.h"
#include "toolservers/testsupport_toolservers.h"

using namespace Tessaron::QELDesktopSDK;
using qeltest::toolservers::Json;
using qeltest::toolservers::Text;

namespace {

// Runs `body` with the current folder changed, and changes it back.
class CurrentFolder {
 public:
  // The old folder is read in the initializer list, before the body changes it.
  explicit CurrentFolder(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  // Also runs when a failed assertion leaves the test early, so later tests in the process don't
  // inherit the changed folder.
  ~CurrentFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Creates missing parent folders too. The permissions replace those of the new file: read, write
// and execute for the owner and nothing for others.
void MakeExecutable(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  qeltest::WriteFile(p, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

}  // namespace

// The transport decides which fields are read: url and need_id_token count for HTTP, command and
// args for stdio, and a field of the other kind is ignored without an error.
TEST(MCPServerTest, ConstructorReadsTheEntryByTransport) {
  struct Case {
    const char* name;
    MCPTransportType transport;
    const char* entry;
    const char* command;
    const char* url;
    // Expected arguments keep their positions: ["a",2,"c"] gives "a", "", "c", the number turning
    // into an empty text. A value that is no array gives an empty list.
    std::vector<std::string> args;
    bool needIdToken;
    // Status 1 means updating only together with registerMode [2]; with [3] the server starts as
    // not started.
    MCPServerStatus status;
    // "vorn" gives the maker check and another value, such as "3p", the third-party check. Without
    // the field, registerMode [3] gives the maker check, while [2] or no mode gives none.
    MCPSignatureCheck sigcheck;
    const char* installPath;
    const char* publisher;
  };
  const std::vector<Case> cases = {
      {"http with token", kMCPTransportHttp, R"({"url":"http://127.0.0.1:8080/mcp","need_id_token":true})", "",
       "http://127.0.0.1:8080/mcp", {}, true, kMCPStatusNotStarted, kMCPSigCheckNone, "", ""},
      {"stdio ignores url and token", kMCPTransportStdio,
       R"({"command":"node","url":"http://x:1","need_id_token":true,"args":["a",2,"c"]})", "node", "", {"a", "", "c"},
       false, kMCPStatusNotStarted, kMCPSigCheckNone, "", ""},
      {"args that are no array", kMCPTransportStdio, R"({"command":"node","args":"a b"})", "node", "", {}, false,
       kMCPStatusNotStarted, kMCPSigCheckNone, "", ""},
      {"installer entry updating", kMCPTransportStdio,
       R"({"command":"srv","registerMode":[2],"status":1,"installPath":"/opt/p","sigcheck":"vorn","publisherName":"P"})",
       "srv", "", {}, false, kMCPStatusUpdating, kMCPSigCheckMaker, "/opt/p", "P"},
      {"status 1 from the product is not updating", kMCPTransportStdio, R"({"command":"srv","registerMode":[3],"status":1})",
       "srv", "", {}, false, kMCPStatusNotStarted, kMCPSigCheckMaker, "", ""},
      {"other sigcheck is third party", kMCPTransportStdio, R"({"command":"srv","sigcheck":"3p"})", "srv", "", {}, false,
       kMCPStatusNotStarted, kMCPSigCheckThirdParty, "", ""},
      {"installer entry without sigcheck keeps none", kMCPTransportStdio, R"({"command":"srv","registerMode":[2]})", "srv",
       "", {}, false, kMCPStatusNotStarted, kMCPSigCheckNone, "", ""},
      {"custom", kMCPTransportCustom, "{}", "", "", {}, false, kMCPStatusNotStarted, kMCPSigCheckNone, "", ""},
  };
  for (const Case& c : cases) {
    MCPServer s(c.transport, "srv", Json(c.entry));
    const MCPServerInfo& i = s.GetInfo();
    EXPECT_EQ(i.name, "srv") << c.name;
    EXPECT_EQ(i.command, c.command) << c.name;
    EXPECT_EQ(i.url, c.url) << c.name;
    EXPECT_EQ(i.args, c.args) << c.name;
    EXPECT_EQ(i.needIdToken, c.needIdToken) << c.name;
    EXPECT_EQ(i.status, c.status) << c.name;
    EXPECT_EQ(i.sigcheck, c.sigcheck) << c.name;
    EXPECT_EQ(i.installPath, c.installPath) << c.name;
    EXPECT_EQ(i.publisherName, c.publisher) << c.name;
    // The values of a server that was never launched: pid -1, launch time 0 and not launched by
    // the SDK.
    EXPECT_EQ(i.pid, -1) << c.name;
    EXPECT_EQ(i.launchTime, 0) << c.name;
    EXPECT_FALSE(i.launchedBySDK) << c.name;
    EXPECT_EQ(s.GetTransport(), c.transport) << c.name;
    EXPECT_FALSE(s.HasComplianceResult()) << c.name;
  }
}

TEST(MCPServerTest, RereadKeepsAbsentFieldsAndEndsAnUpdate) {
  qeltest::LogCapture log;
  MCPServer s(kMCPTransportStdio, "pkg", Json(R"({"command":"a","args":["x"],"registerMode":[2],"status":1,
                                               "installPath":"/opt/a","publisherName":"P","sigcheck":"3p"})"));
  EXPECT_EQ(s.GetStatus(), kMCPStatusUpdating);
  EXPECT_NE(log.Text().find("MCPServer::MCPServer: pkg MCP server is updating"), std::string::npos);
  // The second entry names only registerMode and status. Fields it leaves out must keep their
  // values from the first entry, so an installer can report progress without repeating the whole
  // entry.
  s.ReadEntry(kMCPTransportStdio, "pkg", Json(R"({"registerMode":[2],"status":0})"));
  const MCPServerInfo& i = s.GetInfo();
  EXPECT_EQ(i.command, "a");
  EXPECT_EQ(i.args, std::vector<std::string>{"x"});
  EXPECT_EQ(i.installPath, "/opt/a");
  EXPECT_EQ(i.publisherName, "P");
  // An absent sigcheck keeps the earlier value here, though in a new server with registerMode [2]
  // it would give none.
  EXPECT_EQ(i.sigcheck, kMCPSigCheckThirdParty);
  // A finished update makes the server launchable again.
  EXPECT_EQ(i.status, kMCPStatusNotStarted);
}

TEST(MCPServerTest, ComplianceCacheRemembersUntilReset) {
  MCPServer s(kMCPTransportStdio, "a", Json(R"({"command":"a"})"));
  // The path is set before the result: a passing result keeps it, a failing one clears it.
  s.SetVerifiedCommandPath("/bin/a");
  s.SetComplianceResult(true);
  EXPECT_TRUE(s.HasComplianceResult());
  EXPECT_TRUE(s.GetComplianceResult());
  EXPECT_EQ(s.GetVerifiedCommandPath(), "/bin/a");
  // Returns to "not checked yet", which HasComplianceResult tells apart from "checked and failed".
  s.ResetComplianceCache();
  EXPECT_FALSE(s.HasComplianceResult());
  EXPECT_EQ(s.GetVerifiedCommandPath(), "");
  s.SetVerifiedCommandPath("/bin/a");
  s.SetComplianceResult(false);
  EXPECT_TRUE(s.HasComplianceResult());
  EXPECT_FALSE(s.GetComplianceResult());
  EXPECT_EQ(s.GetVerifiedCommandPath(), "") << "a failed check leaves nothing to start";
}

TEST(MCPServerTest, RemoteMeansAnHttpAddressOffThisMachine) {
  struct Case {
    const char* url;
    bool remote;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8080/mcp", false},         {"http://127.0.0.1:8080", false},
      {"https://[::1]:8443/x", false},              {"HTTP://LOCALHOST:1", false},
      {"http://localhost.example.com:80", true},    {"http://localhost@example.com:80", true},
      {"http://example.com:8080", true},            {"http://user@localhost:8080", false},
  };
  for (const Case& c : cases) {
    JsonValue entry;
    entry["url"] = c.url;
    EXPECT_EQ(MCPServer(kMCPTransportHttp, "s", entry).IsRemote(), c.remote) << c.url;
  }
  EXPECT_FALSE(MCPServer(kMCPTransportStdio, "s", Json(R"({"command":"x"})")).IsRemote());
}

// The order is the current folder, then the search path, then installPath. local-srv exists in
// both folders and the current one wins; sh exists under installPath, but the search finds it
// first.
TEST(MCPServerTest, ResolveExecutableFollowsTheLaunchOrder) {
  qeltest::TempDir dir;
  auto cwd = dir.path() / "cwd";
  auto install = dir.path() / "install";
  MakeExecutable(cwd / "bin" / "local-srv");
  MakeExecutable(install / "bin" / "local-srv");
  MakeExecutable(install / "only-installed");
  MakeExecutable(install / "sh");  // a name the search finds first
  // Exists under the right name but is a folder, so looking for existence alone would wrongly
  // accept it.
  std::filesystem::create_directories(install / "folder-srv");
  // Declared after `dir`, so it is destroyed first and the process has left the temporary folder
  // before `dir` goes away.
  CurrentFolder in(cwd);
  const std::string ip = install.string();
  struct Case {
    const char* name;
    std::string command;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"relative path in the current folder wins", "bin/local-srv", (cwd / "bin" / "local-srv").string()},
      {"relative path only under installPath", "only-installed", (install / "only-installed").string()},
      {"bare name found by the search is used as given", "sh", "/bin/sh"},
      {"absolute path", (install / "only-installed").string(), (install / "only-installed").string()},
      {"missing everywhere", "no-such-server", ""},
      {"a folder is no executable", "folder-srv", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    std::string got = MCPServer::ResolveExecutable(c.command, ip);
    // This row's expected value only marks the case, since the folder that holds sh differs
    // between systems. The check is that the name is right and the install folder's copy wasn't
    // taken.
    if (c.expected == "/bin/sh") {
      // Whichever folder of the search holds sh, never the install folder.
      EXPECT_NE(got, (install / "sh").string()) << c.name;
      EXPECT_EQ(std::filesystem::path(got).filename(), "sh") << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  EXPECT_EQ(MCPServer::ResolveCommandPath("only-installed", ip), (install / "only-installed").string());
  // Where ResolveExecutable gives an empty text for a miss, ResolveCommandPath returns the command
  // unchanged. An empty installPath likewise adds no place to look.
  EXPECT_EQ(MCPServer::ResolveCommandPath("no-such-server", ip), "no-such-server");
  EXPECT_EQ(MCPServer::ResolveCommandPath("only-installed", ""), "only-installed");
}
