#include "toolservers/MCPServerRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win32/testsupport_wintrust.h"
#include "tests/support/testsupport_LogCapture.h"
#include "toolservers/testsupport_toolservers.h"

using namespace Tessaron::QELDesktopSDK;
using qeltest::toolservers::Json;
using qeltest::toolservers::Text;
using qeltest::toolservers::MakeExecutable;
using qeltest::toolservers::TrustTestAuthority;

namespace {

const char* const kNamingWarning = "MCP server does not follow recommended naming pattern [a-z][a-z0-9._-]*";

}  // namespace

TEST(MCPServerRegistryTest, EachEntryGetsTheExactResultAndOnlyAcceptedOnesRegister) {
  struct Case {
    const char* name;
    std::string entries;   // the "mcpServers" object
    std::string results;   // expected lastResults "mcpServers"
    int code;
    int valid;
  };
  const std::string ok = R"("status":"Successfully registered","_returnCode":0)";
  const std::vector<Case> cases = {
      {"capital letter", R"({"Srv":{"command":"node"}})",
       R"({"Srv":{)" + ok + R"(,"warning":["Warn: Srv )" + kNamingWarning + R"("]}})", 0, 1},
      {"odd name", R"({"my server!":{"command":"node"}})",
       R"({"my server!":{)" + ok + R"(,"warning":["Warn: my server! )" + kNamingWarning + R"("]}})", 0, 1},
      {"blank name", R"({"":{"command":"node"}})", R"({"":{"status":"Error: MCP server name is blank","_returnCode":3}})",
       3, 0},
      {"loopback url without port", R"({"a":{"url":"http://localhost/mcp"}})",
       R"({"a":{"status":"Error: a MCP server port is missing or invalid","_returnCode":3}})", 3, 0},
      {"port 0", R"({"a":{"url":"http://127.0.0.1:0/mcp"}})",
       R"({"a":{"status":"Error: a MCP server port is missing or invalid","_returnCode":3}})", 3, 0},
      {"port only in the path", R"({"a":{"url":"http://localhost/x:8080"}})",
       R"({"a":{"status":"Error: a MCP server port is missing or invalid","_returnCode":3}})", 3, 0},
      {"IPv6 loopback without port", R"({"a":{"url":"http://[::1]/mcp"}})",
       R"({"a":{"status":"Error: a MCP server port is missing or invalid","_returnCode":3}})", 3, 0},
      {"port 65536", R"({"a":{"url":"http://localhost:65536"}})",
       R"({"a":{"status":"Error: a MCP server port is too large: 65536","_returnCode":3}})", 3, 0},
      {"port 70000", R"({"a":{"url":"http://localhost:70000/mcp"}})",
       R"({"a":{"status":"Error: a MCP server port is too large: 70000","_returnCode":3}})", 3, 0},
      {"port beyond int", R"({"a":{"url":"http://localhost:99999999999"}})",
       R"({"a":{"status":"Error: a MCP server port parsing failed stoi","_returnCode":3}})", 3, 0},
      {"port with letters", R"({"a":{"url":"http://localhost:80a/"}})",
       R"({"a":{"status":"Error: a MCP server port parsing failed invalid port","_returnCode":3}})", 3, 0},
      {"IPv6 loopback with port", R"({"a":{"url":"http://[::1]:8080/mcp"}})", R"({"a":{)" + ok + "}}", 0, 1},
      {"remote host", R"({"a":{"url":"http://example.com:8080"}})",
       R"({"a":{)" + ok +
           R"(,"warning":["Warn: a MCP server URL http://example.com:8080 should be localhost and not remote server"]}})",
       0, 1},
      {"remote host named like loopback", R"({"a":{"url":"http://localhost.example.com:8080"}})",
       R"({"a":{)" + ok +
           R"(,"warning":["Warn: a MCP server URL http://localhost.example.com:8080 should be localhost and not remote server"]}})",
       0, 1},
      {"loopback as user name", R"({"a":{"url":"http://localhost@example.com:8080"}})",
       R"({"a":{)" + ok +
           R"(,"warning":["Warn: a MCP server URL http://localhost@example.com:8080 should be localhost and not remote server"]}})",
       0, 1},
      {"remote host without port", R"({"a":{"url":"http://example.com/mcp"}})",
       R"({"a":{"status":"Error: a MCP server port is missing or invalid","_returnCode":3}})", 3, 0},
      {"args without command", R"({"a":{"args":["x"]}})",
       R"({"a":{"status":"Error: a MCP server with args but no command field","_returnCode":3}})", 3, 0},
      {"args with empty command", R"({"a":{"args":[],"command":""}})",
       R"({"a":{"status":"Error: a MCP server with args but no command field","_returnCode":3}})", 3, 0},
      {"empty command", R"({"a":{"command":""}})",
       R"({"a":{"status":"Error: a MCP server type unable to be detected, please check url and command fields","_returnCode":3}})",
       3, 0},
      {"empty url", R"({"a":{"url":""}})",
       R"({"a":{"status":"Error: a MCP server type unable to be detected, please check url and command fields","_returnCode":3}})",
       3, 0},
      {"description that is no object", R"({"a":5})",
       R"({"a":{"status":"Error: a MCP server type unable to be detected, please check url and command fields","_returnCode":3}})",
       3, 0},
      {"both url and command", R"({"a":{"url":"http://127.0.0.1:9000","command":"node"}})", R"({"a":{)" + ok + "}}", 0, 1},
      {"custom", R"({"a":{}})", R"({"a":{)" + ok + "}}", 0, 1},
      {"warning kept beside an error", R"({"Bad":{"args":[]}})",
       R"({"Bad":{"warning":["Warn: Bad )" + std::string(kNamingWarning) +
           R"("],"status":"Error: Bad MCP server with args but no command field","_returnCode":3}})",
       3, 0},
      {"one good, one refused", R"({"a":{"command":"node"},"b":{"command":""}})",
       R"({"a":{)" + ok +
           R"(},"b":{"status":"Error: b MCP server type unable to be detected, please check url and command fields","_returnCode":3}})",
       0, 1},
  };
  for (const Case& c : cases) {
    MCPServerRegistry registry;
    JsonValue list;
    list["mcpServers"] = Json(c.entries);
    EXPECT_EQ(registry.RegisterServers(list), c.code) << c.name;
    const JsonValue& results = registry.GetLastResults();
    EXPECT_EQ(Text(results.Get("mcpServers")), Text(Json(c.results))) << c.name;
    EXPECT_EQ(results.Get("validCount").AsInt(), c.valid) << c.name;
    EXPECT_EQ(results.Get("totalCount").AsInt(), static_cast<int>(list.Get("mcpServers").Size())) << c.name;
    EXPECT_EQ(results.Get("_returnCode").AsInt(), c.valid > 0 ? 0 : 7) << c.name;
    // Exactly the accepted entries are registered, each with its record.
    int registered = 0;
    for (const std::string& name : registry.GetRegisteredList().Get("mcpServers").MemberNames()) {
      EXPECT_EQ(results.Get("mcpServers").Get(name).Get("_returnCode").AsInt(), 0) << c.name << ": " << name;
      EXPECT_NE(registry.GetServer(name), nullptr) << c.name << ": " << name;
      ++registered;
    }
    EXPECT_EQ(registered, c.valid) << c.name;
  }
}

TEST(MCPServerRegistryTest, MalformedListsChangeNothing) {
  const std::vector<std::string> lists = {"null", "{}", R"({"other":{}})", R"({"mcpServers":[]})",
                                          R"({"mcpServers":"a"})", R"({"mcpServers":null})", "[1,2]", R"("text")"};
  for (const std::string& text : lists) {
    MCPServerRegistry registry;
    ASSERT_EQ(registry.RegisterServers(Json(R"({"mcpServers":{"keep":{"command":"node"}}})")), 0);
    JsonValue before = registry.GetRegisteredList();
    EXPECT_EQ(registry.RegisterServers(Json(text)), 3) << text;
    EXPECT_EQ(Text(registry.GetLastResults()),
              Text(Json(R"({"_returnCode":0,"mcpServers":{},"status":"Error: Malformed JSON server list",)"
                        R"("validCount":0,"totalCount":0})")))
        << text;
    EXPECT_EQ(registry.RegisterAndUpdateServers(Json(text)), 3) << text;
    EXPECT_EQ(registry.GetRegisteredList(), before) << text;
    EXPECT_NE(registry.GetServer("keep"), nullptr) << text;
  }
  MCPServerRegistry registry;
  EXPECT_EQ(registry.RegisterServers(Json(R"({"mcpServers":{}})")), 0);
  EXPECT_EQ(Text(registry.GetLastResults()), Text(Json(R"({"_returnCode":0,"mcpServers":{},"validCount":0,"totalCount":0})")));
}

TEST(MCPServerRegistryTest, DuplicatesAreRefusedUnlessUpdatesAreAllowed) {
  MCPServerRegistry registry;
  JsonValue list = Json(R"({"mcpServers":{"a":{"command":"node","args":["x"]}}})");
  ASSERT_EQ(registry.RegisterServers(list), 0);
  EXPECT_EQ(registry.RegisterServers(list), 3);
  EXPECT_EQ(Text(registry.GetLastResults().Get("mcpServers")),
            Text(Json(R"({"a":{"status":"Error: a Duplicate server will not be registered","_returnCode":3}})")));

  EXPECT_EQ(registry.RegisterAndUpdateServers(list), 0);
  EXPECT_EQ(registry.RegisterAndUpdateServers(list), 0);
  EXPECT_EQ(Text(registry.GetLastResults().Get("mcpServers")),
            Text(Json(R"({"a":{"status":"Successfully updated","_returnCode":0}})")));
  EXPECT_EQ(Text(registry.GetRegisteredList()),
            Text(Json(R"({"mcpServers":{"a":{"command":"node","args":["x"],"registerMode":[1]}}})")));
}

TEST(MCPServerRegistryTest, DifferentialUpdateRemovesWhatTheListLacksAndKeepsModes) {
  MCPServerRegistry registry;
  ASSERT_EQ(registry.RegisterServers(Json(R"({"mcpServers":{"a":{"command":"x","registerMode":[2]},
                                              "b":{"command":"y"}}})")),
            0);
  ASSERT_EQ(registry.RegisterAndUpdateServers(Json(R"({"mcpServers":{"a":{"command":"z","registerMode":[3,2]},
                                                        "c":{}}})")),
            0);
  EXPECT_EQ(registry.GetServer("b"), nullptr);
  EXPECT_EQ(Text(registry.GetRegisteredList()),
            Text(Json(R"({"mcpServers":{"a":{"command":"z","registerMode":[2,3]},"c":{"registerMode":[1]}}})")));
  EXPECT_EQ(registry.GetServer("a")->GetInfo().command, "z");
  EXPECT_EQ(registry.GetServer("c")->GetTransport(), kMCPTransportCustom);
}

TEST(MCPServerRegistryTest, UnregisterRefusesInstallerServersAndUnknownNames) {
  MCPServerRegistry registry;
  ASSERT_EQ(registry.RegisterServers(Json(R"({"mcpServers":{"w":{"command":"x","registerMode":[2,3]},
                                              "p":{"command":"y","registerMode":[3]}}})")),
            0);
  EXPECT_EQ(registry.UnregisterServer("w"), 3);
  EXPECT_EQ(registry.GetLastResults().Get("mcpServers").Get("w").Get("status").AsStdString(),
            "Error: Cannot unregister MCP server that was registered with WEXO related sdk/tools");
  EXPECT_NE(registry.GetServer("w"), nullptr);
  EXPECT_EQ(registry.UnregisterServer("nope"), 3);
  EXPECT_EQ(registry.GetLastResults().Get("mcpServers").Get("nope").Get("status").AsStdString(),
            "Error: nope MCP server not found");
  EXPECT_EQ(registry.UnregisterServer("p"), 0);
  EXPECT_EQ(registry.GetLastResults().Get("mcpServers").Get("p").Get("status").AsStdString(), "Successfully unregistered");
  EXPECT_EQ(registry.GetServer("p"), nullptr);
  EXPECT_FALSE(registry.GetRegisteredList().Get("mcpServers").HasMember("p"));
}

TEST(MCPServerRegistryTest, CompleteListLeavesOutInternalKeysAndSecrets) {
  MCPServerRegistry registry;
  ASSERT_EQ(registry.RegisterServers(Json(R"({"mcpServers":{
      "w":{"command":"x","registerMode":[2],"status":0,"installPath":"/opt/w","sigcheck":"vorn","publisherName":"P",
           "env":{"API_KEY":"k"},"headers":{"Authorization":"Bearer t"},"description":"kept"},
      "c":{}}})")),
            0);
  JsonValue out;
  EXPECT_TRUE(registry.GetCompleteServerList(out));
  EXPECT_EQ(Text(out), Text(Json(R"({"mcpServers":{"c":null,"w":{"command":"x","publisherName":"P","description":"kept"}}})")));
  MCPServerRegistry empty;
  empty.GetCompleteServerList(out);
  EXPECT_EQ(Text(out), R"({"mcpServers":{}})");
}

TEST(MCPServerRegistryTest, FilterAndMergeFollowRegisterModes) {
  JsonValue target = Json(R"({"a":{"command":"x","args":["1"],"registerMode":[2]}})");
  EXPECT_FALSE(MCPServerRegistry::MergeServerEntries(target, Json("[1]"), MCPServerRegistry::Product));
  EXPECT_TRUE(MCPServerRegistry::MergeServerEntries(target, Json(R"({"a":{"args":["2"]},"b":{"url":"u"}})"),
                                                    MCPServerRegistry::Product));
  EXPECT_EQ(Text(target), Text(Json(R"({"a":{"command":"x","args":["2"],"registerMode":[2,3]},
                                         "b":{"url":"u","registerMode":[3]}})")));
  MCPServerRegistry registry;
  ASSERT_EQ(registry.RegisterServers(Json(R"({"mcpServers":{"a":{"command":"x","registerMode":[2,3]},
                                              "b":{"command":"y","registerMode":[3]},"c":{"command":"z"}}})")),
            0);
  JsonValue out;
  EXPECT_EQ(registry.FilterRegisteredServers(MCPServerRegistry::Product, out), 2);
  EXPECT_EQ(out.Get("mcpServers").MemberNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry.FilterRegisteredServers(MCPServerRegistry::Default, out), 1);
  int seen = MCPServerRegistry::ForEachServerEntry(out, [](const std::string& name, const JsonValue&) {
    EXPECT_EQ(name, "c");
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(MCPServerRegistry::ForEachServerEntry(Json("{}"), [](const std::string&, const JsonValue&) {}), 0);
}

TEST(MCPServerRegistryTest, HugeListsRegisterEveryEntry) {
  JsonValue list;
  for (int i = 0; i < 5000; ++i) list["mcpServers"]["s" + std::to_string(i)]["command"] = "node";
  std::string longName(100000, 'a');
  list["mcpServers"][longName]["url"] = "http://localhost:" + std::string(100000, '1');
  MCPServerRegistry registry;
  EXPECT_EQ(registry.RegisterServers(list), 0);
  EXPECT_EQ(registry.GetLastResults().Get("validCount").AsInt(), 5000);
  EXPECT_EQ(registry.GetLastResults().Get("totalCount").AsInt(), 5001);
  EXPECT_EQ(registry.GetLastResults().Get("mcpServers").Get(longName).Get("status").AsStdString(),
            "Error: " + longName + " MCP server port parsing failed stoi");
}

class ComplianceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_.str() + "/install";
    signed_ = MakeExecutable(install_ + "/bin/srv", &trust_.Maker());
    MakeExecutable(install_ + "/bin/plain");
    MakeExecutable(install_ + "/sh", &trust_.Maker());
    argFile_ = MakeExecutable(dir_.str() + "/signed-arg", &trust_.Maker());
  }

  // Registers one server and returns its compliance; `reason` gets the
  // logged reason of a refusal.
  bool Check(const std::string& entry, std::string* reason = nullptr) {
    qeltest::LogCapture log;
    JsonValue list;
    list["mcpServers"]["s"] = Json(entry);
    EXPECT_EQ(registry_->RegisterAndUpdateServers(list), 0) << entry;
    bool ok = registry_->IsServerCompliantForLaunch("s");
    if (reason) {
      std::string text = log.Text();
      std::string marker = "does not meet requirements for launch: ";
      auto at = text.find(marker);
      *reason = at == std::string::npos ? "" : text.substr(at + marker.size(), text.find_first_of("\r\n", at) - at - marker.size());
    }
    return ok;
  }
  std::string Entry(const std::string& command, const std::string& more = "") {
    return R"({"command":")" + command + R"(","installPath":")" + install_ + R"(","sigcheck":"vorn")" + more + "}";
  }

  TrustTestAuthority trust_;
  qeltest::TempDir dir_;
  std::string install_, signed_, argFile_;
  std::unique_ptr<MCPServerRegistry> registry_ = std::make_unique<MCPServerRegistry>();
};

TEST_F(ComplianceTest, TheVerifiedFileIsTheOneTheLaunchStarts) {
  EXPECT_TRUE(Check(Entry("bin/srv")));
  EXPECT_EQ(registry_->GetServer("s")->GetVerifiedCommandPath(), signed_);
  EXPECT_TRUE(Check(Entry(signed_)));
  EXPECT_EQ(registry_->GetServer("s")->GetVerifiedCommandPath(), signed_);
  // A bare name found by the system's search is started as given: the
  // signed "sh" in the install folder is not what runs.
  EXPECT_TRUE(Check(Entry("sh")));
  EXPECT_NE(registry_->GetServer("s")->GetVerifiedCommandPath(), install_ + "/sh");
  EXPECT_EQ(std::filesystem::path(registry_->GetServer("s")->GetVerifiedCommandPath()).filename(), "sh");
}

TEST_F(ComplianceTest, RefusalsCarryTheirReasons) {
  struct Case {
    const char* name;
    std::string entry;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"relative command found nowhere", Entry("bin/none"), "Error: s MCP server executable not found: bin/none .  "},
      {"an argument file never stands for the command", Entry("bin/none", R"(,"args":[")" + argFile_ + R"("])"),
       "Error: s MCP server executable not found: bin/none .  "},
      {"absolute command missing", Entry(dir_.str() + "/gone"),
       "Error: s MCP server executable not found: " + dir_.str() + "/gone.  "},
      {"unsigned executable", Entry("bin/plain"), "Error: s MCP server executable is not code signed or trusted.  "},
      {"no signature check at all",
       R"({"command":")" + signed_ + R"("})", "Error: s MCP server executable is not code signed or trusted.  "},
  };
  for (const Case& c : cases) {
    registry_ = std::make_unique<MCPServerRegistry>();
    std::string reason;
    EXPECT_FALSE(Check(c.entry, &reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(registry_->GetServer("s")->GetVerifiedCommandPath(), "") << c.name;
  }
}

TEST_F(ComplianceTest, ResultIsRememberedUntilTheEntryChanges) {
  ASSERT_FALSE(Check(Entry("bin/plain")));
  // Signed afterwards: the remembered refusal still holds...
  ASSERT_TRUE(qeltest::platform::AppendFileSignature(install_ + "/bin/plain", trust_.Maker().certPem, trust_.Maker().keyPem));
  EXPECT_FALSE(registry_->IsServerCompliantForLaunch("s"));
  // ...until an update of the entry, identical or not, clears it.
  EXPECT_TRUE(Check(Entry("bin/plain")));
  EXPECT_TRUE(registry_->GetServer("s")->HasComplianceResult());
  EXPECT_FALSE(registry_->IsServerCompliantForLaunch("unknown"));
  EXPECT_TRUE(Check(R"({"url":"http://127.0.0.1:9000"})")) << "a server without a command has nothing to check";
}

TEST_F(ComplianceTest, RealInterpretersOnThePathAreTrustedWithoutSignature) {
  for (const char* interpreter : {"node", "perl", "bash", "sh"}) {
    registry_ = std::make_unique<MCPServerRegistry>();
    // Without a signature check at all: only the interpreter rule admits it.
    EXPECT_TRUE(Check(R"({"command":")" + std::string(interpreter) + R"(","args":["server.js"]})")) << interpreter;
    std::string path = registry_->GetServer("s")->GetVerifiedCommandPath();
    EXPECT_EQ(std::filesystem::path(path).filename(), interpreter) << interpreter;
    EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << interpreter;
  }
  // A signed executable that merely starts like an interpreter's name is
  // checked like any other.
  registry_ = std::make_unique<MCPServerRegistry>();
  MakeExecutable(install_ + "/shell-helper");
  EXPECT_FALSE(Check(R"({"command":"shell-helper","installPath":")" + install_ + R"("})"));
}

TEST(MCPServerRegistryTest, AddressCredentialsNeverReachTheLog) {
  qeltest::LogCapture log;
  MCPServerRegistry registry;
  ASSERT_EQ(registry.RegisterServers(Json(R"({"mcpServers":{"a":{"url":"http://user:s3cret@example.com:8080/mcp"},
                                              "b":{"url":"https://k3y@localhost/x"}}})")),
            0);
  JsonValue out;
  registry.PushDiscoveryFromProduct(Json(R"({"mcpServers":{"c":{"url":"http://u:s3cret@127.0.0.1:9000"}}})"), out);
  EXPECT_EQ(log.Text().find("s3cret"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("k3y"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("http://<redacted>@example.com:8080/mcp"), std::string::npos) << log.Text();
  // The registry's own results keep the exact texts.
  EXPECT_EQ(registry.GetLastResults().Get("mcpServers").Get("c").Get("status").AsStdString(), "Successfully registered");
}
