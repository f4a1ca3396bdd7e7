#include "toolservers/McpTokenProvider.h"

#include "toolservers/MCPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/identity/QelSDKUtil.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/testsupport_RuntimeFolders.h"
#include "tests/support/testsupport_LogCapture.h"
#include "tests/support/testsupport_Common.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using nlohmann::json;

// Tokens come from the helper-executable double, scripted per call; the
// provider's clock is the test's.
class TokenProviderTest : public qeltest::RuntimeFolders {
 protected:
  void SetUp() override {
    RuntimeFolders::SetUp();
    std::filesystem::create_directories(TempFolder());
    scriptPath_ = (dir_.path() / "script.json").string();
    recordPath_ = (dir_.path() / "record.jsonl").string();
    ::setenv("QEL_HELPER_SCRIPT", scriptPath_.c_str(), 1);
    QelSDKUtilServices s;
    s.findHelper = [] { return Utf8ToWideString(QEL_HELPER_EXE); };
    s.identityDisabled = [] { return false; };
    QelSDKUtil::SetServices(s);
    Script(json::object());
  }
  void TearDown() override {
    QelSDKUtil::GetInstance(kDestroy);
    QelSDKUtil::SetServices(QelSDKUtilServices());
    ConfigurationManager::GetInstance(kDestroy);
    ::unsetenv("QEL_HELPER_SCRIPT");
    RuntimeFolders::TearDown();
  }
  // Each element answers one "GetMCPClientToken" call, in order.
  void Script(json steps) {
    json script = {{"record", recordPath_}};
    if (!steps.empty()) script["GetMCPClientToken"] = steps;
    qeltest::WriteFile(scriptPath_, script.dump());
  }
  std::vector<json> Calls() {
    std::vector<json> out;
    std::ifstream f(recordPath_);
    for (std::string line; std::getline(f, line);) out.push_back(json::parse(line)["input"]);
    return out;
  }
  // Each token differs by its signature part.
  json Token(std::int64_t exp, const char* id = nullptr) {
    json step = {{"tokenExp", exp}, {"tokenSig", "sig" + std::to_string(++tokens_)}};
    if (id) step["reply"] = {{"id_token", id}};
    return step;
  }
  McpTokenRequest Request(const std::string& env = "") {
    return McpTokenRequest{"http://127.0.0.1:8123/mcp", "mcp:default", "client-1", env};
  }

  std::string scriptPath_, recordPath_;
  int tokens_ = 0;
  std::atomic<std::int64_t> now_{1'800'000'000};
  McpTokenProvider provider_{[this] { return now_.load(); }};
};

TEST_F(TokenProviderTest, FreshnessMarginDecidesReuse) {
  struct Case {
    const char* name;
    std::int64_t secondsLeft;
    std::int64_t margin;  // 0: the default
    bool reused;
  } cases[] = {
      {"61 s left, default margin", 61, 0, true},
      {"60 s left, default margin", 60, 0, false},
      {"already expired", -5, 0, false},
      {"121 s left, margin 120", 121, 120, true},
      {"120 s left, margin 120", 120, 120, false},
      {"61 s left, margin 0 gives the default", 61, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.ClearAll();
    std::filesystem::remove(recordPath_);
    if (c.margin != 0)
      ConfigurationManager::GetInstance()->Set("mcpTokenSoftRefreshSeconds", JsonValue(c.margin == -1 ? 0 : c.margin),
                                               ConfigScope::Global, false);
    Script({Token(now_ + c.secondsLeft), Token(now_ + 3600)});
    std::string first, second;
    ASSERT_EQ(provider_.GetToken(Request(), 5000, first, nullptr), 0);
    EXPECT_EQ(provider_.IsCachedTokenFresh(Request()), c.reused);
    ASSERT_EQ(provider_.GetToken(Request(), 5000, second, nullptr), 0);
    EXPECT_EQ(Calls().size(), c.reused ? 1u : 2u);
    EXPECT_EQ(first == second, c.reused);
    ConfigurationManager::GetInstance(kDestroy);
  }
}

TEST_F(TokenProviderTest, HelperGetsTheRequestKeys) {
  Script({Token(now_ + 3600, "id-1")});
  std::string access, id;
  ASSERT_EQ(provider_.GetToken(Request("stage"), 4321, access, &id), 0);
  EXPECT_EQ(id, "id-1");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  const json& in = calls[0];
  EXPECT_EQ(in["nubra"], true);
  EXPECT_EQ(in["mcp_resource_id"], "http://127.0.0.1:8123/mcp");
  EXPECT_EQ(in["mcp_scopes"], "mcp:default");
  EXPECT_EQ(in["mcp_client_id"], "client-1");
  EXPECT_EQ(in["morvel_env"], "stage");
  EXPECT_EQ(in["_timeout"], 4321);
  EXPECT_EQ(in["get_id_token"], true);

  // Without an id token wanted, empty client and environment: those keys are left out.
  std::filesystem::remove(recordPath_);
  Script({Token(now_ + 3600)});
  McpTokenRequest bare{"r", "s", "", ""};
  ASSERT_EQ(provider_.GetToken(bare, 1000, access, nullptr), 0);
  calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].contains("get_id_token"));
  EXPECT_FALSE(calls[0].contains("mcp_client_id"));
  EXPECT_FALSE(calls[0].contains("morvel_env"));
}

TEST_F(TokenProviderTest, IdTokenWantedButNotCachedFetchesBoth) {
  Script({Token(now_ + 3600), Token(now_ + 3600, "id-2"), Token(now_ + 3600)});
  std::string a1, a2, a3, id;
  ASSERT_EQ(provider_.GetToken(Request(), 1000, a1, nullptr), 0);
  ASSERT_EQ(provider_.GetToken(Request(), 1000, a2, &id), 0);
  EXPECT_EQ(id, "id-2");
  EXPECT_NE(a1, a2);
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_EQ(Calls()[1]["get_id_token"], true);
  // Both now cached: neither kind of request fetches again.
  std::string id2;
  ASSERT_EQ(provider_.GetToken(Request(), 1000, a3, &id2), 0);
  EXPECT_EQ(a3, a2);
  EXPECT_EQ(id2, "id-2");
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(TokenProviderTest, FetchWithoutIdTokenKeepsTheEarlierOne) {
  Script({Token(now_ + 100, "id-keep"), Token(now_ + 3600)});
  std::string access, id;
  ASSERT_EQ(provider_.GetToken(Request(), 1000, access, &id), 0);
  now_ += 50;  // stale now: the next call fetches, without an id token
  ASSERT_EQ(provider_.GetToken(Request(), 1000, access, nullptr), 0);
  ASSERT_EQ(provider_.GetToken(Request(), 1000, access, &id), 0);
  EXPECT_EQ(id, "id-keep");
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(TokenProviderTest, EnvironmentSeparatesCacheKeys) {
  EXPECT_EQ(McpTokenCacheKey(Request()), "http://127.0.0.1:8123/mcp\nmcp:default\nclient-1");
  EXPECT_EQ(McpTokenCacheKey(Request("stage")), "http://127.0.0.1:8123/mcp\nmcp:default\nclient-1\nstage");
  Script({Token(now_ + 3600), Token(now_ + 3600)});
  std::string plain, staged, again;
  ASSERT_EQ(provider_.GetToken(Request(), 1000, plain, nullptr), 0);
  EXPECT_FALSE(provider_.IsCachedTokenFresh(Request("stage")));
  ASSERT_EQ(provider_.GetToken(Request("stage"), 1000, staged, nullptr), 0);
  EXPECT_NE(plain, staged);
  ASSERT_EQ(provider_.GetToken(Request(), 1000, again, nullptr), 0);
  EXPECT_EQ(again, plain);
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(TokenProviderTest, InvalidateAndClearAllForceAFetch) {
  Script({Token(now_ + 3600), Token(now_ + 3600), Token(now_ + 3600)});
  std::string a, b, c;
  ASSERT_EQ(provider_.GetToken(Request(), 1000, a, nullptr), 0);
  provider_.Invalidate(Request());
  EXPECT_FALSE(provider_.IsCachedTokenFresh(Request()));
  ASSERT_EQ(provider_.GetToken(Request(), 1000, b, nullptr), 0);
  EXPECT_EQ(Calls().size(), 2u);
  provider_.ClearAll();
  ASSERT_EQ(provider_.GetToken(Request(), 1000, c, nullptr), 0);
  EXPECT_EQ(Calls().size(), 3u);
}

TEST_F(TokenProviderTest, UnusableTokensAreRefusedAndNotCached) {
  struct Case {
    const char* name;
    json step;
    int code;
  } cases[] = {
      {"not a JWT", {{"reply", {{"access_token", "opaque-token"}}}}, 10},
      {"payload without exp", {{"tokenPayload", "eyJzdWIiOiJ4In0"}}, 10},  // {"sub":"x"}
      {"payload not base64 JSON", {{"tokenPayload", "!!!"}}, 10},
      {"exp zero", {{"tokenExp", 0}}, 10},
      {"negative exp", {{"tokenExp", -100}}, 10},
      {"no access token", {{"reply", {{"id_token", "i"}}}}, 10},
      {"helper fails", {{"exit", 0}, {"noOutput", true}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(recordPath_);
    Script({c.step});
    std::string access = "left", id = "left";
    const int code = provider_.GetToken(Request(), 2000, access, &id);
    if (c.code == -1) EXPECT_NE(code, 0);
    else EXPECT_EQ(code, c.code);
    EXPECT_EQ(access, "");
    EXPECT_EQ(id, "");
    EXPECT_FALSE(provider_.IsCachedTokenFresh(Request()));
  }
}

TEST_F(TokenProviderTest, FailedFetchKeepsTheCachedEntry) {
  Script({Token(now_ + 100), {{"noOutput", true}}});
  std::string access;
  ASSERT_EQ(provider_.GetToken(Request(), 1000, access, nullptr), 0);
  now_ += 50;
  EXPECT_NE(provider_.GetToken(Request(), 1000, access, nullptr), 0);
  now_ -= 50;
  EXPECT_TRUE(provider_.IsCachedTokenFresh(Request()));
}

TEST_F(TokenProviderTest, RequestFromSettingsAndTokensNeverLogged) {
  struct Case {
    const char* name;
    const char* environmentFile;  // "qel.env" content, null for none
    const char* clientSetting;    // "mcp_client_id", null for none
    std::string expected;
  } cases[] = {
      {"production by default", nullptr, nullptr, "QelExamplePRDClientId012345678901234567890123456"},
      {"staging", "stg", nullptr, "QelExampleSTGClientId012345678901234567890123456"},
      {"development", "dev", nullptr, "QelExampleDEVClientId012345678901234567890123456"},
      {"setting wins", "dev", "own-client", "own-client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigurationManager::GetInstance(kDestroy);
    const std::string env = DataFolder() + "/qel.env";
    std::filesystem::create_directories(DataFolder());
    if (c.environmentFile) qeltest::WriteFile(env, c.environmentFile);
    else std::filesystem::remove(env);
    auto* config = ConfigurationManager::GetInstance();
    if (c.clientSetting) config->Set("mcp_client_id", JsonValue(c.clientSetting), ConfigScope::Global, false);
    config->Set("morvel_env", JsonValue("stage-2"), ConfigScope::Global, false);
    McpTokenRequest r;
    FillMcpTokenRequest(r, "", nullptr);
    EXPECT_EQ(r.resourceId, kDefaultMcpResourceId);
    EXPECT_EQ(r.scopes, "mcp:default");
    EXPECT_EQ(r.clientId, c.expected);
    EXPECT_EQ(r.clientId.size() == 48 || c.clientSetting, true);
    EXPECT_EQ(r.environment, "stage-2");
    FillMcpTokenRequest(r, "http://x/mcp", "tools:read");
    EXPECT_EQ(r.resourceId, "http://x/mcp");
    EXPECT_EQ(r.scopes, "tools:read");
    JsonValue entry;
    entry["url"] = "http://127.0.0.1:9/mcp";
    const McpTokenRequest fromServer = MCPServer(kMCPTransportHttp, "s", entry).MakeTokenRequest();
    EXPECT_EQ(McpTokenCacheKey(fromServer), "http://127.0.0.1:9/mcp\nmcp:default\n" + c.expected + "\nstage-2");
  }

  qeltest::LogCapture log;
  Script({Token(now_ + 3600, "secret-id-token")});
  std::string access, id;
  ASSERT_EQ(provider_.GetToken(Request(), 1000, access, &id), 0);
  ASSERT_EQ(provider_.GetToken(Request(), 1000, access, &id), 0);
  const std::string text = log.Text();
  EXPECT_NE(text.find("cached tokens rid=http://127.0.0.1:8123/mcp"), std::string::npos) << text;
  EXPECT_NE(text.find("Using cached token"), std::string::npos) << text;
  EXPECT_EQ(text.find(access), std::string::npos) << text;
  EXPECT_EQ(text.find(access.substr(access.find('.') + 1, 20)), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-id-token"), std::string::npos) << text;
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
