#pragma once
// What the tool-server benchmarks share: the protocol SDK's client timed in
// node (tests/mcp/peers/sdk-echo-bench.js), our echo loop through
// MCPServer::SendRequest, and the reporter that prints their ratio last.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/PipedProcess.h"
#include "toolservers/MCPServer.h"

namespace qeltest::bench {

using namespace Tessaron::QELDesktopSDK;

inline const std::string kPeers = QEL_MCP_PEERS_DIR;
inline const std::string kEverything =
    kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

constexpr int kSdkBatch = 50;  // SDK calls per iteration
inline double g_sdkUs = 0;     // medians, microseconds per call
inline double g_ourUs = 0;

inline bool PeersInstalled(benchmark::State& state) {
  if (std::string(QEL_NODE_EXE).empty() || !std::filesystem::exists(kEverything)) {
    state.SkipWithError("node or the npm peers are missing (scripts/npm-peers.sh)");
    return false;
  }
  return true;
}

// The SDK client reaching the server as `target` says (a server script for
// stdio, or an address).
inline void RunSdkCallTool(benchmark::State& state, const std::string& target) {
  if (!PeersInstalled(state)) return;
  PipedProcess node;
  std::string line, err;
  if (!node.Start(QEL_NODE_EXE, {kPeers + "/peers/sdk-echo-bench.js", target}) ||
      !node.ReadLine(line, err, 30000) || line != "ready") {
    state.SkipWithError("the SDK client did not start");
    return;
  }
  for (auto _ : state) {
    // The mean of a batch of back-to-back calls: the SDK at its fastest.
    if (!node.WriteLine(std::to_string(kSdkBatch)) || !node.ReadLine(line, err, 30000) || line == "error") {
      state.SkipWithError("the SDK call failed");
      break;
    }
    state.SetIterationTime(std::stod(line) * kSdkBatch / 1e9);
  }
}

// tools/call of echo through SendRequest, after one call that opens the session.
inline void RunSendRequestEcho(benchmark::State& state, MCPServer& server) {
  JsonValue request;
  request.Parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",
                    "params":{"name":"echo","arguments":{"message":"hi"}}})");
  JsonValue answer;
  if (server.SendRequest(request, answer, nullptr) != 0) {
    state.SkipWithError("the first request failed");
    return;
  }
  std::int64_t id = 2;
  for (auto _ : state) {
    request["id"] = id++;
    if (server.SendRequest(request, answer, nullptr) != 0 ||
        answer.Get("result").Get("content").At(0).Get("text").AsStdString() != "Echo: hi") {
      state.SkipWithError("request failed");
      break;
    }
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const double us = run.GetAdjustedRealTime();  // in the runs' unit
      if (run.benchmark_name().find("BM_SdkCallTool") == 0) g_sdkUs = us / kSdkBatch;
      if (run.benchmark_name().find("BM_SendRequestEcho") == 0) g_ourUs = us;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

inline void PrintRatio(const char* what) {
  if (g_sdkUs > 0 && g_ourUs > 0)
    std::printf("SDK callTool %.1f us per call (an iteration is %d calls), MCPServer::SendRequest %.1f us\n"
                "MCPServer::SendRequest / SDK callTool (%s echo): %.3f (goal < 1.0)\n",
                g_sdkUs, kSdkBatch, g_ourUs, what, g_ourUs / g_sdkUs);
}

}  // namespace qeltest::bench
