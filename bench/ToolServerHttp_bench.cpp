// A tools/call of the everything server's echo tool over streamable HTTP
// through MCPServer::SendRequest, against the protocol SDK's own client
// (callTool) talking to the same server process in the same run, timed
// inside node by tests/mcp/peers/sdk-echo-bench.js. The ratio is printed
// last.
#include <memory>

#include "bench/testsupport_ToolServerBench.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/SystemUtils.h"
#include "toolservers/NetworkUtil.h"

namespace {

using namespace qeltest::bench;

MCPServer* g_server = nullptr;  // the one server both clients talk to

void BM_SdkCallTool(benchmark::State& state) {
  if (!g_server) {
    state.SkipWithError("the server did not start");
    return;
  }
  RunSdkCallTool(state, g_server->GetInfo().url);
}

void BM_SendRequestEcho(benchmark::State& state) {
  if (!g_server) {
    state.SkipWithError("the server did not start");
    return;
  }
  RunSendRequestEcho(state, *g_server);
}

// The everything server over streamable HTTP, launched as a record would be.
std::unique_ptr<MCPServer> StartServer() {
  if (std::string(QEL_NODE_EXE).empty() || !std::filesystem::exists(kEverything)) return nullptr;
  JsonValue entry;
  entry["command"] = "/bin/sh";
  entry["args"][0] = kPeers + "/peers/with-port.sh";
  entry["args"][1] = "$RUNTIME_PORT";
  entry["args"][2] = "streamableHttp";
  entry["url"] = "http://localhost/mcp";
  auto server = std::make_unique<MCPServer>(kMCPTransportHttp, "everything", entry);
  if (!server->Launch()) return nullptr;
  const int port = NetworkUtil::GetPortFromUrl(server->GetInfo().url);
  for (int i = 0; i < 300 && NetworkUtil::IsPortFree(static_cast<std::uint16_t>(port)); ++i) SleepMs(100);
  return server;
}

}  // namespace

BENCHMARK(BM_SdkCallTool)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SendRequestEcho)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Neither client sends a token: the helper executable is not part of this.
  ConfigurationManager::GetInstance()->SetInt("disableAuthForMcpExecute", 1, ConfigScope::Runtime);
  std::unique_ptr<MCPServer> server = StartServer();
  g_server = server.get();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (server) server->Shutdown();
  PrintRatio("streamable HTTP");
  return 0;
}
