/*
 * Launches real child processes through MCPServer and checks the port, url, status and process
 * from launch to stop. The fixture owns the servers made by a test and stops those still launched
 * before configuration and folders go. Cases that depend on port choice hold the range lock and
 * occupy ports with real listening sockets. The later cases cover refused launches, dead
 * processes, restart and the idle rule, and the last one removes servers through a registry
 * instead of the fixture's list.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>

#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/ProcessLauncher.h"
#include "core/runtime/SystemUtils.h"
#include "core/runtime/testsupport_RuntimeFolders.h"
#include "tests/support/testsupport_LogCapture.h"
#include "tests/support/testsupport_Sockets.h"
#include "toolservers/MCPServer.h"
#include "toolservers/MCPServerRegistry.h"
#include "toolservers/NetworkUtil.h"
#include "toolservers/testsupport_ClientOverrides.h"
#include "toolservers/testsupport_McpPeers.h"
#include "toolservers/testsupport_PortRange.h"

namespace Tessaron::QELDesktopSDK {
namespace {

// Holds a loopback port for the life of the object (when it was free).
class BusyPort {
 public:
  explicit BusyPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening as well as binding makes the port look taken both to a trial bind and to a trial
    // connect.
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 1) == 0;
    // With port 0 the system picks the number, so the real one is known only by reading the
    // socket's address back after the bind.
    socklen_t n = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  bool held_ = false;
};

// A port nobody listens on now.
int FreePort() { return BusyPort(0).port(); }

// An empty url or an empty argument list leaves its member out of the entry altogether, so a case
// can test a server without one.
JsonValue Entry(const std::string& command, std::vector<std::string> args, const std::string& url = "") {
  JsonValue e;
  e["command"] = command;
  for (size_t i = 0; i < args.size(); ++i) e["args"][static_cast<int>(i)] = args[i];
  if (!url.empty()) e["url"] = url;
  return e;
}

class LaunchTest : public qeltest::RuntimeFolders {
 protected:
  // A failed ASSERT leaves a test early, so this is where its children are ended. Servers go
  // first, while the configuration singleton and the folders they may still use exist.
  void TearDown() override {
    for (auto& s : servers_)
      if (s->IsLaunchedBySDK()) s->Stop();
    servers_.clear();
    ConfigurationManager::GetInstance(kDestroy);
    RuntimeFolders::TearDown();
  }
  MCPServer& Make(MCPTransportType t, const std::string& name, const JsonValue& entry) {
    servers_.push_back(std::make_unique<MCPServer>(t, name, entry));
    return *servers_.back();
  }
  // Held by pointer, so the references handed out by Make stay valid when the vector grows.
  std::vector<std::unique_ptr<MCPServer>> servers_;
};

TEST_F(LaunchTest, PortPlaceholderAndAddressRewrite) {
  qeltest::PortRangeLock range;
  // The lowest ports are taken, so the free port is a later one.
  BusyPort p8000(8000), p8001(8001);
  // The system picks a number, the temporary holder releases it, and held takes it again and keeps
  // it to the end of the test.
  const int busy = BusyPort(0).port();
  BusyPort held(busy);
  // Nothing reserves this port: its holder was closed before the number came back. It only has to
  // be still free when its case launches.
  const int free = FreePort();
  // Only the first placeholder in an argument is filled in: with port 8002,
  // x$RUNTIME_PORT$RUNTIME_PORT becomes x8002$RUNTIME_PORT. A placeholder also overrides a port
  // given in the url, so 3001 gives way to 8002, while the path is kept and the host becomes
  // 127.0.0.1. Without a url, one is built from the chosen port.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string url;
    std::vector<std::string> expectedArgs;  // "{P}" stands for the chosen port
    std::string expectedUrl;
  } cases[] = {
      {"argument is the placeholder", {"hang", "$RUNTIME_PORT"}, "", {"hang", "{P}"}, "http://127.0.0.1:{P}"},
      {"placeholder inside arguments, path kept",
       {"hang", "--port=$RUNTIME_PORT", "x$RUNTIME_PORT$RUNTIME_PORT"},
       "http://localhost:3001/mcp",
       {"hang", "--port={P}", "x{P}$RUNTIME_PORT"},
       "http://127.0.0.1:{P}/mcp"},
      {"free url port kept",
       {"hang"},
       "http://localhost:" + std::to_string(free) + "/mcp?x=1",
       {"hang"},
       "http://127.0.0.1:" + std::to_string(free) + "/mcp?x=1"},
      {"busy url port replaced, path kept",
       {"hang"},
       "http://localhost:" + std::to_string(busy) + "/mcp",
       {"hang"},
       "http://127.0.0.1:{P}/mcp"},
      {"no url port", {"hang"}, "http://localhost/tools/mcp", {"hang"}, "http://127.0.0.1:{P}/tools/mcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MCPServer& s = Make(kMCPTransportHttp, c.name, Entry(QEL_CHILD_EXE, c.args, c.url));
    ASSERT_TRUE(s.Launch());
    // Test programs outside this lock also take ports of the range for a
    // moment, so the chosen port is read back rather than predicted; what
    // must hold is that it skips the taken ones and is used everywhere.
    const int chosen = NetworkUtil::GetPortFromUrl(s.GetInfo().url);
    // The case that keeps its url port has no mark in expectedUrl; there the exact url comparison
    // further down fixes the port instead.
    if (c.expectedUrl.find("{P}") != std::string::npos) {
      EXPECT_GT(chosen, 8001);
      EXPECT_LE(chosen, NetworkUtil::kLastPort);
      EXPECT_NE(chosen, busy);
    }
    // Puts the port read back in place of the three characters {P}, so --port={P} becomes
    // --port=8002. The search resumes at the inserted digits, which cannot form a new mark, so the
    // loop ends.
    auto fill = [&](std::string text) {
      for (size_t at = text.find("{P}"); at != std::string::npos; at = text.find("{P}", at))
        text.replace(at, 3, std::to_string(chosen));
      return text;
    };
    EXPECT_EQ(s.GetStatus(), kMCPStatusRunning);
    EXPECT_TRUE(s.IsLaunchedBySDK());
    EXPECT_GT(s.GetInfo().launchTime, 0);
    ASSERT_EQ(s.GetInfo().args.size(), c.expectedArgs.size());
    for (size_t i = 0; i < c.expectedArgs.size(); ++i) EXPECT_EQ(s.GetInfo().args[i], fill(c.expectedArgs[i]));
    EXPECT_EQ(s.GetInfo().url, fill(c.expectedUrl));
    EXPECT_TRUE(s.IsAlive());
    EXPECT_TRUE(s.Shutdown());  // the close message is not acknowledged: forced
    EXPECT_EQ(s.GetStatus(), kMCPStatusStopped);
    EXPECT_FALSE(s.IsAlive());
  }
}

TEST_F(LaunchTest, EverythingServerBehindAWrapperFreesItsPortOnShutdown) {
  QEL_REQUIRE_MCP_PEERS();
  qeltest::PortRangeLock range;
  // The recorded pid is that of the shell, not of the program that listens, so the listener has to
  // be looked for in the process tree below it.
  JsonValue entry = Entry("/bin/sh", {qeltest::PortWrapper(), "$RUNTIME_PORT", "streamableHttp"},
                          "http://localhost:3001/mcp");
  MCPServer& s = Make(kMCPTransportHttp, "everything-http", entry);
  ASSERT_TRUE(s.Launch());
  const int port = NetworkUtil::GetPortFromUrl(s.GetInfo().url);
  EXPECT_EQ(s.GetInfo().url, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  // Other programs launch servers on this range too: what counts is the
  // socket that the wrapper's own server listens on, not who has the port.
  std::set<std::string> ours;
  ASSERT_TRUE(qeltest::WaitFor([&] {
    ours = qeltest::TreeListeningSockets(static_cast<int>(s.GetInfo().pid), port);
    return !ours.empty();
  })) << "the server never listened on " << port;
  ASSERT_TRUE(s.Shutdown());
  // The server is the wrapper's child: it must end with it.
  EXPECT_TRUE(qeltest::WaitFor([&] {
    // A listener that another program opened on the same port meanwhile is no failure; only a
    // socket noted in ours before the shutdown is.
    for (const auto& sock : qeltest::ListeningSockets(port))
      if (ours.count(sock)) return false;
    return true;
  })) << "port " << port;
}

TEST_F(LaunchTest, CommandFallsBackToTheInstallFolder) {
  const std::string folder = Root() + "/package";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(QEL_CHILD_EXE, folder + "/qel-installed-server");
  // The bare command name is meant to be found only through installPath, where the copy was just
  // placed. The missing server below has no such folder to fall back to.
  JsonValue entry = Entry("qel-installed-server", {"hang"}, "http://127.0.0.1/mcp");
  entry["installPath"] = folder;
  for (MCPTransportType t : {kMCPTransportHttp, kMCPTransportStdio}) {
    SCOPED_TRACE(t);
    MCPServer& s = Make(t, "installed", entry);
    ASSERT_TRUE(s.Launch());
    EXPECT_TRUE(s.IsProcessRunning());
    EXPECT_TRUE(s.Stop());
    EXPECT_EQ(s.GetStatus(), kMCPStatusStopped);
  }
  MCPServer& missing = Make(kMCPTransportHttp, "missing", Entry("qel-no-such-server", {}, "http://127.0.0.1/"));
  qeltest::LogCapture log;
  EXPECT_FALSE(missing.Launch());
  EXPECT_EQ(missing.GetStatus(), kMCPStatusUnavailable);
  EXPECT_EQ(missing.GetInfo().lastError, "Failed to launch HTTP server process");
  EXPECT_NE(log.Text().find("Failed to launch process for server: missing"), std::string::npos);
}

// The group kill reaches the server first; the kill that follows may find it
// still ending and be refused. That is a stopped server, not a failure.
TEST_F(LaunchTest, AServerStillEndingAfterTheGroupKillCountsAsStopped) {
  // Plays a process that refuses the kill and still answers as running three times before the real
  // state is asked. The counter starts at -1, which leaves the real answers in force until a kill
  // is tried.
  struct Ending : MCPClientUtil {
    std::atomic<int> runningAnswersLeft{-1};
    bool KillProcess(std::int64_t, std::uint32_t) override {
      runningAnswersLeft = 3;  // refused, as for a process already ending
      return false;
    }
    bool IsProcessRunning(std::int64_t pid) override {
      if (runningAnswersLeft > 0) {
        --runningAnswersLeft;
        return true;
      }
      return MCPClientUtil::IsProcessRunning(pid);
    }
  } util;
  qeltest::toolservers::ScopedClientUtilOverride scoped(&util);
  for (MCPTransportType t : {kMCPTransportHttp, kMCPTransportStdio}) {
    SCOPED_TRACE(t);
    MCPServer& s = Make(t, "ending", Entry(QEL_CHILD_EXE, {"hang"}, "http://127.0.0.1/mcp"));
    ASSERT_TRUE(s.Launch());
    EXPECT_TRUE(s.Stop());
    EXPECT_EQ(s.GetStatus(), kMCPStatusStopped);
    // In the first pass, -1 would mean that the kill was never tried, and a positive number that
    // Stop gave up before the three answers were used.
    EXPECT_EQ(util.runningAnswersLeft, 0);
  }
}

TEST_F(LaunchTest, LaunchIsRefusedOrNeedsNoProcess) {
  qeltest::LogCapture log;
  JsonValue updating = Entry(QEL_CHILD_EXE, {"hang"});
  updating["registerMode"][0] = 2;
  updating["status"] = 1;
  MCPServer& u = Make(kMCPTransportStdio, "updating", updating);
  EXPECT_FALSE(u.Launch());
  EXPECT_NE(log.Text().find("Skipping launch as server is undergoing update"), std::string::npos);
  MCPServer& inactive = Make(kMCPTransportStdio, "inactive", Entry(QEL_CHILD_EXE, {"hang"}));
  inactive.SetStatus(kMCPStatusInactive);
  EXPECT_FALSE(inactive.Launch());
  EXPECT_NE(log.Text().find("Skipping launch as server is inactive"), std::string::npos);

  // A custom server has no process here: Launch only marks it running, the pid stays -1, and
  // Shutdown and Stop refuse because there is nothing of ours to end. Its requests go through the
  // manager to the host, so the server object itself answers 8.
  MCPServer& custom = Make(kMCPTransportCustom, "custom", JsonValue());
  EXPECT_TRUE(custom.Launch());
  EXPECT_EQ(custom.GetStatus(), kMCPStatusRunning);
  EXPECT_FALSE(custom.IsLaunchedBySDK());
  EXPECT_EQ(custom.GetInfo().pid, -1);
  JsonValue answer;
  EXPECT_EQ(custom.SendRequest(JsonValue(), answer, nullptr), 8);
  EXPECT_FALSE(custom.IsIdle());
  EXPECT_FALSE(custom.Shutdown());  // not started here
  EXPECT_FALSE(custom.Stop());
  MCPServer& invalid = Make(kMCPTransportInvalid, "invalid", Entry(QEL_CHILD_EXE, {"hang"}));
  EXPECT_FALSE(invalid.Launch());
  EXPECT_EQ(invalid.SendRequest(JsonValue(), answer, nullptr), 8);
}

TEST_F(LaunchTest, ADeadProcessIsStoppedAndRestartGivesANewOne) {
  MCPServer& s = Make(kMCPTransportHttp, "short", Entry(QEL_CHILD_EXE, {"exit", "0"}, "http://127.0.0.1/mcp"));
  ASSERT_TRUE(s.Launch());
  ASSERT_TRUE(qeltest::WaitFor([&] { return !s.IsProcessRunning(); }));
  // Capturing starts before the refresh, because the refresh is what notices the dead process and
  // logs the change.
  qeltest::LogCapture log;
  s.RefreshServerStatus();
  EXPECT_EQ(s.GetStatus(), kMCPStatusStopped);
  EXPECT_NE(log.Text().find("Process for server short has died, updating status to Stopped"), std::string::npos);
  EXPECT_TRUE(s.Shutdown());
  EXPECT_NE(log.Text().find("MCP server: short is already stopped"), std::string::npos);

  MCPServer& r = Make(kMCPTransportHttp, "restart", Entry(QEL_CHILD_EXE, {"hang"}, "http://127.0.0.1/mcp"));
  ASSERT_TRUE(r.Launch());
  // Copied before the restart, which puts the new pid into the same record.
  const std::int64_t first = r.GetInfo().pid;
  ASSERT_TRUE(r.Restart());
  EXPECT_NE(r.GetInfo().pid, first);
  // A timeout of 0 only asks for the present state: false means that the first process is gone.
  EXPECT_FALSE(WaitForProcess(first, nullptr, 0));
  EXPECT_TRUE(r.IsAlive());
}

TEST_F(LaunchTest, IdleRule) {
  ConfigurationManager::GetInstance()->Set("MCPIdleThresholdMin", JsonValue(1), ConfigScope::Global, false);
  MCPServer& s = Make(kMCPTransportStdio, "idle", Entry(QEL_CHILD_EXE, {"echo"}));
  ASSERT_TRUE(s.Launch());
  const std::int64_t now = GetTimeNow(TimeUnit::Milliseconds);
  // The threshold of one minute is 60000 ms and the grace 500 ms, so a request 59600 ms ago
  // already counts as idle and one 30000 ms ago does not. The last case shows that a recent
  // request outweighs an old success.
  struct Case {
    const char* name;
    std::int64_t lastRequestAgoMs;
    std::int64_t lastSuccessAgoMs;  // -1: never
    bool idle;
  } cases[] = {
      {"never succeeded, quiet past the threshold", 61000, -1, true},
      {"succeeded, quiet past the threshold", 61000, 61000, true},
      {"just inside the half-second grace", 59600, 59600, true},
      {"recent request", 30000, -1, false},
      {"recent request after an old success", 1000, 120000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.GetInfo().lastRequestTime = now - c.lastRequestAgoMs;
    s.GetInfo().lastSuccessTime = c.lastSuccessAgoMs < 0 ? 0 : now - c.lastSuccessAgoMs;
    // The launch lies well past the threshold, so it cannot keep the server busy and the request
    // times decide.
    s.GetInfo().launchTime = now - 200000;
    EXPECT_EQ(s.IsIdle(), c.idle);
  }
  // A fresh launch without any request counts from the launch.
  s.GetInfo().lastRequestTime = 0;
  s.GetInfo().launchTime = GetTimeNow(TimeUnit::Milliseconds);
  EXPECT_FALSE(s.IsIdle());
  ASSERT_TRUE(s.Shutdown());
  s.GetInfo().lastRequestTime = now - 61000;
  EXPECT_FALSE(s.IsIdle());  // stopped
}

TEST_F(LaunchTest, RemovingAServerShutsItDown) {
  struct Case {
    const char* name;
    std::function<void(MCPServerRegistry&)> remove;
  } cases[] = {
      {"differential update", [](MCPServerRegistry& r) {
         // The new list names only the other server, so the update has to drop s.
         JsonValue list;
         list["mcpServers"]["other"]["command"] = QEL_CHILD_EXE;
         EXPECT_EQ(r.RegisterAndUpdateServers(list), 0);
       }},
      {"unregister", [](MCPServerRegistry& r) { EXPECT_EQ(r.UnregisterServer("s"), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MCPServerRegistry registry;
    JsonValue list;
    list["mcpServers"]["s"] = Entry(QEL_CHILD_EXE, {"echo"});
    ASSERT_EQ(registry.RegisterServers(list), 0);
    MCPServer* s = registry.GetServer("s");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->Launch());
    // The pid is copied because the pointer s must not be used once the server has been removed.
    const std::int64_t pid = s->GetInfo().pid;
    // Proves that the process was alive beforehand, so its absence after the removal is the
    // removal's doing.
    ASSERT_TRUE(WaitForProcess(pid, nullptr, 0));
    c.remove(registry);
    EXPECT_EQ(registry.GetServer("s"), nullptr);
    EXPECT_FALSE(WaitForProcess(pid, nullptr, 0));
  }
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
