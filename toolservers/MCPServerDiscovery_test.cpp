/*
 * Checks how servers from two sources, the installer and product pushes, end up in one registry. A
 * scripted installer client stands in for the real one, so each test sets codes, answers,
 * exceptions or a blocked initialisation, then runs discovery and compares the merged list, the
 * recorded results and the installer calls. Discovery produces a merged list, registration applies
 * it, and a push does its work in one call. The initialisation runs on a thread that can outlast
 * the round that started it, so tests that hold it must release it before their client goes away.
 * The last test drives the same path through a placed installer library.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "toolservers/DependencyContainer.h"
#include "toolservers/MCPServerRegistry.h"
#include "toolservers/testsupport_ClientOverrides.h"
#include "toolservers/testsupport_toolservers.h"

using namespace Tessaron::QELDesktopSDK;
using qeltest::toolservers::Json;
using qeltest::toolservers::Text;
using qeltest::toolservers::FakeInstallerClient;
using qeltest::toolservers::InstallerDouble;
using qeltest::toolservers::ScopedClientUtilOverride;

namespace {

// Both servers and more are pasted in as raw JSON text, so more has to start with its own comma.
// The status is the text "0", not a number, because conversion rejects a JSON number there.
std::string Package(const std::string& name, const std::string& servers, const std::string& more = "") {
  return R"({"name":")" + name + R"(","status":"0","mcpServers":)" + servers + more + "}";
}

// Fixture for tests that share one fake installer and one fresh registry. The installer startup
// belongs to a process-wide container, so a thread left running by one test would reach into the
// next unless TearDown ends it.
class DiscoveryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Release has to come before the join: a held initialisation cannot finish, and the join would
    // run out its wait. Without the join, the thread could still be using fake after the fixture
    // destroys it.
    fake.Release();
    EXPECT_TRUE(DependencyContainer::GetInstance()->GetInstallerStartup().Join(10000));
  }
  // Product servers pushed ("replace" unless told).
  void PushProduct(const std::string& servers, const std::string& action = "replace") {
    JsonValue out;
    // A fatal assertion leaves only this helper, not the calling test, which goes on with its next
    // line.
    ASSERT_TRUE(registry.PushDiscoveryFromProduct(Json(R"({"_action":")" + action + R"(","mcpServers":)" + servers + "}"), out));
  }
  // A discovery and, when it succeeds, its registration (as the manager does).
  int Refresh() {
    JsonValue merged;
    int code = registry.DiscoverAllServers("QEL-SDK", "2026", merged);
    // Registration is skipped when discovery fails, which is why tests can expect the earlier
    // servers to be still registered after a code such as 9.
    if (code == 0) {
      EXPECT_EQ(registry.RegisterAndUpdateServers(merged), 0);
    }
    return code;
  }
  // Names are expected in alphabetical order, not in the order of delivery: an installer that
  // lists "w" before "both" still gives both, w.
  std::vector<std::string> Names() { return registry.GetRegisteredList().Get("mcpServers").MemberNames(); }
  const JsonValue& WexoResult() { return registry.GetDiscoveryResults().Get("WEXO_Discovery"); }

  FakeInstallerClient fake;
  // Member order matters: the override is made after fake and before registry, and destruction
  // runs backwards, so fake outlives everything that points to it.
  ScopedClientUtilOverride override_{&fake};
  MCPServerRegistry registry;
};

}  // namespace

TEST_F(DiscoveryTest, PackagesConvertIntoOneServerList) {
  struct Case {
    const char* name;
    std::string response;
    // False does not always mean an error: an empty array converts to no servers and returns false
    // with an empty text.
    bool ok;
    std::string servers;  // the converted "mcpServers"
    // Errors of several packages are joined into one text, naming the package, or its index when
    // it has no server list. One package that converts makes the result true and the text empty,
    // even beside a bad one.
    std::string error;
  };
  // The sigcheck is "vorn" when the publisher is the maker, whatever thirdParty says, or when
  // thirdParty is the text "false". A JSON false does not count and gives "3p", as does a
  // publisher without fields; with no publisher at all there is no sigcheck. Status follows stoi:
  // " 1x" skips the blank, reads 1 and stops at x, while "abc" and a JSON number, which is read as
  // empty text, fail.
  const std::vector<Case> cases = {
      {"not JSON", "nope", false, "", "Error: Unable to convert WEXO QueryLocalMCPServers response to JSON: nope: "},
      {"not an array", R"({"a":1})", false, "", "Error: Invalid schema from WEXO QueryLocalMCPServers\n {\"a\":1}: "},
      {"empty array", "[]", false, "{}", ""},
      {"one package", "[" + Package("p", R"({"a":{"command":"x"}})", R"(,"installPath":"/opt/p")") + "]", true,
       R"({"a":{"command":"x","status":0,"installPath":"/opt/p"}})", ""},
      {"maker publisher", "[" + Package("p", R"({"a":{}})", R"(,"publisher":{"name":"Tessaron Inc.","thirdParty":"true"})") + "]",
       true, R"({"a":{"status":0,"sigcheck":"vorn","publisherName":"Tessaron Inc."}})", ""},
      {"third party", "[" + Package("p", R"({"a":{}})", R"(,"publisher":{"name":"Acme","thirdParty":"true"})") + "]", true,
       R"({"a":{"status":0,"sigcheck":"3p","publisherName":"Acme"}})", ""},
      {"not third party", "[" + Package("p", R"({"a":{}})", R"(,"publisher":{"name":"Acme","thirdParty":"false"})") + "]",
       true, R"({"a":{"status":0,"sigcheck":"vorn","publisherName":"Acme"}})", ""},
      {"thirdParty as a JSON boolean", "[" + Package("p", R"({"a":{}})", R"(,"publisher":{"name":"Acme","thirdParty":false})") + "]",
       true, R"({"a":{"status":0,"sigcheck":"3p","publisherName":"Acme"}})", ""},
      {"publisher without name", "[" + Package("p", R"({"a":{}})", R"(,"publisher":{})") + "]", true,
       R"({"a":{"status":0,"sigcheck":"3p"}})", ""},
      {"first package wins a name",
       "[" + Package("p", R"({"a":{"command":"first"}})") + "," + Package("q", R"({"a":{"command":"second"},"b":{}})") + "]",
       true, R"({"a":{"command":"first","status":0},"b":{"status":0}})", ""},
      {"status text read like stoi", R"([{"name":"p","status":" 1x","mcpServers":{"a":{}}}])", true, R"({"a":{"status":1}})",
       ""},
      {"status as a JSON number", R"([{"name":"p","status":0,"mcpServers":{"a":{}}}])", false, "{}",
       "Error: Invalid status from WEXO QueryLocalMCPServers p  stoi: "},
      {"status not a number", R"([{"name":"p","status":"abc","mcpServers":{}}])", false, "{}",
       "Error: Invalid status from WEXO QueryLocalMCPServers p abc stoi: "},
      {"status out of range", R"([{"name":"p","status":"99999999999","mcpServers":{}}])", false, "{}",
       "Error: Out of range status from WEXO QueryLocalMCPServers p 99999999999 stoi: "},
      {"missing parts", R"([{"status":"0"},{"name":"q","mcpServers":{}},7])", false, "{}",
       "Error: Missing server list from WEXO QueryLocalMCPServers package index 0: "
       "Error: Missing status from WEXO QueryLocalMCPServers q: "
       "Error: Missing server list from WEXO QueryLocalMCPServers package index 2: "},
      {"a bad package beside a good one", R"([{"name":"bad"},)" + Package("p", R"({"a":{}})") + "]", true,
       R"({"a":{"status":0}})", ""},
  };
  for (const Case& c : cases) {
    JsonValue result;
    // The second argument works both ways: it brings the response in and takes the error text out,
    // so the constant table entry has to be copied first.
    std::string text = c.response;
    EXPECT_EQ(registry.ConvertWEXOServerInfo(result, text), c.ok) << c.name;
    // An empty string in the table means that no "mcpServers" member was written, while "{}" means
    // one is there without servers. Other expectations are parsed and printed again, so their
    // layout does not matter.
    EXPECT_EQ(Text(result.Get("mcpServers")), c.servers.empty() ? "" : Text(Json(c.servers))) << c.name;
    EXPECT_EQ(text, c.error) << c.name;
  }
}

TEST_F(DiscoveryTest, InstallerFailuresGiveTheirStatusAndCode) {
  struct Case {
    const char* name;
    // Runs inside the loop, not when the table is built, and writes to the fixture's fake through
    // the captured this.
    std::function<void()> arrange;
    std::string status;
    int code;
    std::vector<std::string> calls;
  };
  // The expected calls show where a round stops. A refused initialisation, 3 or 8, reaches neither
  // query nor uninit, while a query that returns 5 is still followed by uninit. The recorded code
  // is the installer's own for failed calls, 2 for an answer that cannot be converted and 1 for an
  // exception; 42 is no std::exception, so its text is "unknown".
  const std::vector<Case> cases = {
      {"not installed", [&] { fake.initCode = 3; }, "WEXO not installed: ", 3, {"init QEL-SDK 2026"}},
      {"initialisation refused", [&] { fake.initCode = 8; }, "WEXO Init failed: ", 8, {"init QEL-SDK 2026"}},
      {"query failed", [&] { fake.queryCode = 5; }, "WEXO QueryLocalMCPServers failed: ", 5,
       {"init QEL-SDK 2026", "query", "uninit"}},
      {"closing failed", [&] { fake.uninitCode = 4; }, "WEXO UnInit failed: ", 4,
       {"init QEL-SDK 2026", "query", "uninit"}},
      {"answer not convertible", [&] { fake.response = "{}"; },
       "Error: Invalid schema from WEXO QueryLocalMCPServers\n {}: ", 2, {"init QEL-SDK 2026", "query", "uninit"}},
      {"only package with a numeric status", [&] { fake.response = R"([{"name":"p","status":0,"mcpServers":{"a":{}}}])"; },
       "Error: Invalid status from WEXO QueryLocalMCPServers p  stoi: ", 2, {"init QEL-SDK 2026", "query", "uninit"}},
      {"exception", [&] { fake.onInit = [] { throw std::runtime_error("boom"); }; }, "WEXO Init exception boom", 1,
       {"init QEL-SDK 2026"}},
      {"unknown exception", [&] { fake.onInit = [] { throw 42; }; }, "WEXO Init exception - unknown", 1,
       {"init QEL-SDK 2026"}},
      {"exception in the query", [&] { fake.onQuery = [] { throw std::runtime_error("late"); }; },
       "WEXO Init exception late", 1, {"init QEL-SDK 2026", "query"}},
  };
  for (const Case& c : cases) {
    FakeInstallerClient scripted;
    // A new client per case starts with no recorded calls. The override is declared after it and
    // so ends first, while the client it points to still exists.
    ScopedClientUtilOverride use(&scripted);
    // The case scripts `fake`; copy its script into the installed one.
    fake.initCode = fake.queryCode = fake.uninitCode = 0;
    // A case sets only the fields it needs, so earlier scripts must be cleared. Otherwise the
    // queryCode 5 of "query failed" would still apply in "closing failed" and hide the uninit code
    // 4.
    fake.response = "[]";
    fake.onInit = fake.onQuery = nullptr;
    c.arrange();
    scripted.initCode = fake.initCode, scripted.queryCode = fake.queryCode, scripted.uninitCode = fake.uninitCode;
    scripted.response = fake.response, scripted.onInit = fake.onInit, scripted.onQuery = fake.onQuery;
    JsonValue result;
    EXPECT_FALSE(registry.DiscoverServersFromWEXO("QEL-SDK", "2026", result)) << c.name;
    EXPECT_EQ(result.Get("status").AsStdString(), c.status) << c.name;
    EXPECT_EQ(result.Get("_returnCode").AsInt(), c.code) << c.name;
    // A failed round still delivers an empty object here, not a missing member.
    EXPECT_EQ(Text(result.Get("mcpServers")), "{}") << c.name;
    EXPECT_EQ(scripted.Calls(), c.calls) << c.name;
  }
}

TEST_F(DiscoveryTest, InstallerWithNoServersRemovesItsEarlierOnes) {
  fake.response = "[" + Package("p", R"({"a":{"command":"x"},"b":{"command":"y"}})") + "]";
  ASSERT_EQ(Refresh(), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Text(registry.GetRegisteredList().Get("mcpServers").Get("a").Get("registerMode")), "[2]");
  // Unlike the 5 in the failure table, 103 counts as a successful answer with no servers: the
  // round returns 0, no status is recorded, and registration drops a and b.
  fake.queryCode = 103;
  EXPECT_EQ(Refresh(), 0);
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(Text(WexoResult()), R"({"mcpServers":{}})");
}

TEST_F(DiscoveryTest, TheDecidingSourceIsTheProductOnceItPushed) {
  // Only the installer's "both" has args, so their presence after the push shows a merge field by
  // field and not a replaced entry.
  fake.response = "[" + Package("p", R"({"w":{"command":"x"},"both":{"command":"from-installer","args":["i"]}})") + "]";
  // Before any push the installer decides: its failure fails discovery and
  // the registry stays as it was.
  ASSERT_EQ(Refresh(), 0);
  fake.initCode = 3;
  // Discovery returns its own code 9 when the deciding source fails; the installer's code 3 is
  // found in the recorded results instead.
  EXPECT_EQ(Refresh(), 9);
  EXPECT_EQ(Names(), (std::vector<std::string>{"both", "w"}));
  EXPECT_EQ(Text(WexoResult()), Text(Json(R"({"mcpServers":{},"status":"WEXO not installed: ","_returnCode":3})")));

  // The product pushes: its entries merge into the installer's of the same name.
  fake.initCode = 0;
  PushProduct(R"({"both":{"command":"from-product"},"p":{"command":"z"}})");
  ASSERT_EQ(Refresh(), 0);
  const JsonValue& list = registry.GetRegisteredList().Get("mcpServers");
  // Register mode 2 marks delivery by the installer and 3 by the product; a server that both
  // deliver carries both. The product's command wins, and args and status come from the package.
  EXPECT_EQ(Text(list.Get("both")),
            Text(Json(R"({"command":"from-product","args":["i"],"status":0,"registerMode":[2,3]})")));
  EXPECT_EQ(Text(list.Get("p").Get("registerMode")), "[3]");

  // Now the installer failing does not fail discovery; what only it
  // delivered goes.
  fake.initCode = 3;
  EXPECT_EQ(Refresh(), 0);
  // "w" came from the installer alone and is removed, while "both" stays because the product
  // delivers it too.
  EXPECT_EQ(Names(), (std::vector<std::string>{"both", "p"}));
  // The product's recorded entry keeps what was merged into it, so args and mode 2 remain although
  // the installer delivered nothing in this round.
  EXPECT_EQ(Text(registry.GetDiscoveryResults().Get("Product_Discovery").Get("mcpServers").Get("both")),
            Text(Json(R"({"command":"from-product","args":["i"],"registerMode":[2,3]})")));
}

TEST_F(DiscoveryTest, ATimedOutInitialisationFailsTheRoundAndKeepsInstallerServers) {
  registry.SetWEXOInitTimeoutMs(30);
  fake.response = "[" + Package("p", R"({"w":{"command":"x"}})") + "]";
  ASSERT_EQ(Refresh(), 0);
  // With the initialisation blocked, the 30 ms bound runs out however fast the machine is.
  fake.Hold();
  EXPECT_EQ(Refresh(), 9);
  EXPECT_EQ(Text(WexoResult()),
            Text(Json(R"({"mcpServers":{},"status":"WEXO Init timed out: 30ms, please check WEXO )"
                      R"(TessaronDesktopService.log for possible issues","_returnCode":1})")));
  EXPECT_EQ(Names(), std::vector<std::string>{"w"});
  // With product servers discovery succeeds, and the installer's stay.
  fake.Release();
  // The first initialisation has to end before the next Hold, so that the following round starts
  // from a finished one and runs into its own timeout.
  ASSERT_TRUE(DependencyContainer::GetInstance()->GetInstallerStartup().Join(10000));
  fake.Hold();
  PushProduct(R"({"p":{"command":"z"}})");
  EXPECT_EQ(Refresh(), 0);
  // A timeout says nothing about which servers exist, so "w" stays; in the test before, "not
  // installed" (3) removed it under the same conditions.
  EXPECT_EQ(Names(), (std::vector<std::string>{"p", "w"}));
  EXPECT_EQ(WexoResult().Get("_returnCode").AsInt(), 1);
}

TEST_F(DiscoveryTest, TheNextDiscoveryWaitsForALateInitialisationAndClosesItsSession) {
  registry.SetWEXOInitTimeoutMs(30);
  fake.Hold();
  JsonValue merged;
  EXPECT_EQ(registry.DiscoverAllServers("QEL-SDK", "2026", merged), 9);
  // The 30 ms can pass before the new thread even reaches the client, so wait for its call before
  // counting calls below.
  ASSERT_TRUE(fake.WaitUntilHeld());
  // Still running: the next round waits its bound and times out too,
  // without starting a second initialisation.
  EXPECT_EQ(registry.DiscoverAllServers("QEL-SDK", "2026", merged), 9);
  EXPECT_EQ(fake.Calls(), std::vector<std::string>{"init QEL-SDK 2026"});
  // Once it finished late (its session open), the next round's
  // initialisation answers 2, which is accepted, and that round closes it.
  fake.response = "[" + Package("p", R"({"w":{"command":"x"}})") + "]";
  fake.Release();
  // The bound is widened because this round must succeed: it first waits for the late
  // initialisation and then runs its own.
  registry.SetWEXOInitTimeoutMs(10000);
  EXPECT_EQ(registry.DiscoverAllServers("QEL-SDK", "2026", merged), 0);
  // The first entry is the late initialisation, the second that of the new round; a single uninit
  // follows for both.
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"init QEL-SDK 2026", "init QEL-SDK 2026", "query", "uninit"}));
  EXPECT_EQ(merged.Get("mcpServers").MemberNames(), std::vector<std::string>{"w"});
}

TEST(InstallerStartupTest, DestructionJoinsAnInitialisationStillRunning) {
  FakeInstallerClient fake;
  fake.Hold();
  auto startup = std::make_unique<InstallerStartup>();
  EXPECT_EQ(startup->Run(&fake, "QEL-SDK", "2026", 20).result, InstallerStartup::kTimedOut);
  ASSERT_TRUE(fake.WaitUntilHeld());
  // Written by the finalising thread and polled by this one, hence atomic.
  std::atomic<bool> destroyed{false};
  // Destruction blocks until the initialisation ends, and this thread has to release it. Calling
  // reset here directly would wait for a Release that never comes.
  std::thread finalisation([&] {
    startup.reset();
    destroyed = true;
  });
  fake.Release();
  // An EXPECT, so that the join below is still reached: leaving the test with a joinable
  // std::thread would terminate the process.
  EXPECT_TRUE(qeltest::WaitFor([&] { return destroyed.load(); }));
  finalisation.join();
  // The thread ran to its end before the object went.
  EXPECT_TRUE(fake.InitFinished());
}

TEST_F(DiscoveryTest, ProductPushesAddRemoveAndReplace) {
  fake.response = "[" + Package("p", R"({"w":{"command":"x"}})") + "]";
  ASSERT_EQ(Refresh(), 0);
  JsonValue out;
  const JsonValue add = Json(R"({"_action":"add","mcpServers":{"a":{"command":"y","status":1}}})");
  EXPECT_TRUE(registry.PushDiscoveryFromProduct(add, out));
  EXPECT_EQ(registry.GetLastResults().Get("mcpServers").Get("a").Get("status").AsStdString(), "Successfully registered");
  EXPECT_TRUE(registry.PushDiscoveryFromProduct(add, out));
  EXPECT_EQ(registry.GetLastResults().Get("mcpServers").Get("a").Get("status").AsStdString(), "Successfully updated");
  // The pushed status 1 is not kept in the registered entry, and the mode is 3 because only the
  // product delivered it.
  EXPECT_EQ(Text(registry.GetRegisteredList().Get("mcpServers").Get("a")), R"({"command":"y","registerMode":[3]})");
  EXPECT_EQ(registry.GetServer("a")->GetInfo().sigcheck, kMCPSigCheckMaker);
  // A push answers with the whole registry, the installer's servers included, and without their
  // register modes.
  EXPECT_EQ(Text(out), Text(Json(R"({"mcpServers":{"a":{"command":"y"},"w":{"command":"x"}}})")));
  // Adding under an installer server's name updates it and keeps its mode.
  EXPECT_TRUE(registry.PushDiscoveryFromProduct(Json(R"({"_action":"add","mcpServers":{"w":{"command":"x","args":["1"]}}})"), out));
  EXPECT_EQ(Text(registry.GetRegisteredList().Get("mcpServers").Get("w").Get("registerMode")), "[2]");

  // "remove": an installer server stays and the push fails.
  EXPECT_FALSE(registry.PushDiscoveryFromProduct(Json(R"({"_action":"remove","mcpServers":{"w":{},"a":{}}})"), out));
  EXPECT_EQ(Names(), std::vector<std::string>{"w"});
  // Stays true with no product server left, since it tells that the product has pushed; from then
  // on the product is the deciding source.
  EXPECT_TRUE(registry.HasProductServers());

  // "replace" (also an unknown or missing action): exactly the pushed
  // servers beside the installer's.
  PushProduct(R"({"a":{"command":"y"},"b":{"command":"y"}})", "add");
  for (const char* message : {R"({"_action":"replace","mcpServers":{"c":{"command":"q"}}})",
                              R"({"_action":"frobnicate","mcpServers":{"c":{"command":"q"}}})",
                              R"({"mcpServers":{"c":{"command":"q"}}})"}) {
    EXPECT_TRUE(registry.PushDiscoveryFromProduct(Json(message), out)) << message;
    EXPECT_EQ(Names(), (std::vector<std::string>{"c", "w"})) << message;
  }
  // An empty object is a valid list and clears the product's servers, whereas a missing list or an
  // array is malformed.
  EXPECT_TRUE(registry.PushDiscoveryFromProduct(Json(R"({"_action":"replace","mcpServers":{}})"), out));
  EXPECT_EQ(Names(), std::vector<std::string>{"w"});
  EXPECT_TRUE(registry.HasProductServers());
  // The args added to "w" by the earlier push are still there, as replacing touches only the
  // product's servers.
  EXPECT_EQ(Text(out), R"({"mcpServers":{"w":{"args":["1"],"command":"x"}}})");
}

TEST_F(DiscoveryTest, MalformedPushesChangeNothing) {
  PushProduct(R"({"a":{"command":"y"}})", "add");
  // A copy taken before the loop, so that every message is compared with the same untouched state.
  JsonValue before = registry.GetRegisteredList();
  const std::vector<std::string> messages = {
      R"({"_action":"add"})",
      R"({"_action":"add","mcpServers":[]})",
      R"({"_action":"remove","mcpServers":"a"})",
      R"({"_action":"replace","mcpServers":[1]})",
      R"({"_action":"add","mcpServers":{"":{"command":"y"}}})",
      R"({"_action":"add","mcpServers":{"b":{"command":""}}})",
      R"({"_action":"replace","mcpServers":{"a":5}})",
      R"({"_action":"replace","mcpServers":{"a":"text"}})",
  };
  for (const std::string& m : messages) {
    JsonValue out;
    EXPECT_FALSE(registry.PushDiscoveryFromProduct(Json(m), out)) << m;
    EXPECT_EQ(registry.GetRegisteredList(), before) << m;
    // A refused push still fills the answer with the servers as they stand.
    EXPECT_EQ(Text(out), R"({"mcpServers":{"a":{"command":"y"}}})") << m;
  }
  // The last message gave "a" a text value, so the last results hold its error while the
  // registered "a" is unchanged.
  EXPECT_EQ(registry.GetLastResults().Get("mcpServers").Get("a").Get("status").AsStdString(),
            "Error: a MCP server type unable to be detected, please check url and command fields");
}

TEST(DiscoveryDoubleTest, TheInstallerDoubleIsDiscoveredThroughTheWrapper) {
  InstallerDouble installer;
  installer.Place("full", installer.FallbackPath(), &installer.Trust().Maker());
  installer.Script({{"response", "[" + Package("pkg", R"({"srv":{"command":"node","args":["s.js"]}})",
                                               R"(,"installPath":"/opt/pkg","publisher":{"name":"Tessaron Inc."})") +
                                     "]"}});
  MCPServerRegistry registry;
  // The signature check under a sanitizer on a loaded machine can take longer
  // than the product's 10 s; the rounds meant to succeed get room.
  constexpr std::int64_t kRoomyWaitMs = 120000;
  registry.SetWEXOInitTimeoutMs(kRoomyWaitMs);
  JsonValue merged;
  ASSERT_EQ(registry.DiscoverAllServers("QEL-SDK", "2026", merged), 0);
  // The publisher has no thirdParty field, yet the maker's name alone gives "vorn".
  EXPECT_EQ(Text(merged), Text(Json(R"({"mcpServers":{"srv":{"command":"node","args":["s.js"],"status":0,
      "sigcheck":"vorn","publisherName":"Tessaron Inc.","installPath":"/opt/pkg","registerMode":[2]}}})")));
  // ReleaseMemory follows the two calls that hand back an answer, before the next call is made;
  // Uninitialize has none.
  EXPECT_EQ(installer.CallNames(), (std::vector<std::string>{"InitializeNonWEXOSession", "ReleaseMemory",
                                                             "QueryLocalMCPServers", "ReleaseMemory", "Uninitialize"}));

  // The library held past the wait: this round fails; once it answers, the
  // next round accepts its open session and closes it.
  registry.SetWEXOInitTimeoutMs(50);
  // Nothing joins a late initialisation at the end of this test, so the hold has to be released
  // and a further round completed before installer is destroyed.
  installer.HoldInitialization();
  EXPECT_EQ(registry.DiscoverAllServers("QEL-SDK", "2026", merged), 9);
  EXPECT_EQ(registry.GetDiscoveryResults().Get("WEXO_Discovery").Get("_returnCode").AsInt(), 1);
  installer.ReleaseInitialization();
  registry.SetWEXOInitTimeoutMs(kRoomyWaitMs);
  EXPECT_EQ(registry.DiscoverAllServers("QEL-SDK", "2026", merged), 0);
  EXPECT_EQ(merged.Get("mcpServers").MemberNames(), std::vector<std::string>{"srv"});
  std::vector<std::string> names = installer.CallNames();
  // Shows that the session left open by the late initialisation was closed by the round that
  // accepted it.
  EXPECT_EQ(names.back(), "Uninitialize");
}
