// A tools/call of the everything server's echo tool over stdio through
// MCPServer::SendRequest, against the protocol SDK's own client (callTool)
// talking to the same server started the same way, timed inside node by
// tests/mcp/peers/sdk-echo-bench.js. The ratio is printed last.
#include "bench/testsupport_ToolServerBench.h"

namespace {

using namespace qeltest::bench;

void BM_SdkCallTool(benchmark::State& state) { RunSdkCallTool(state, kEverything); }

void BM_SendRequestEcho(benchmark::State& state) {
  if (!PeersInstalled(state)) return;
  JsonValue entry;
  entry["command"] = QEL_NODE_EXE;
  entry["args"][0] = kEverything;
  entry["args"][1] = "stdio";
  MCPServer server(kMCPTransportStdio, "everything", entry);
  if (!server.Launch()) {
    state.SkipWithError("the server did not start");
    return;
  }
  RunSendRequestEcho(state, server);
  server.Shutdown();
}

}  // namespace

BENCHMARK(BM_SdkCallTool)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SendRequestEcho)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatio("stdio");
  return 0;
}
