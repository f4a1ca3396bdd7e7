#pragma once

// The tool-server peers of the tests: node, the reference servers and the
// scripted peer installed in tests/mcp by scripts/npm-peers.sh.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/runtime/JsonValue.h"

namespace qeltest {

inline std::string NodeExe() { return QEL_NODE_EXE; }
inline std::string PeersDir() { return QEL_MCP_PEERS_DIR; }
inline std::string EverythingServer() {
  return PeersDir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::string FilesystemServer() {
  return PeersDir() + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
}
inline std::string ScriptedPeer() { return PeersDir() + "/peers/scripted.js"; }
inline std::string PortWrapper() { return PeersDir() + "/peers/with-port.sh"; }

// Skips without node; fails when the npm peers are not installed.
#define QEL_REQUIRE_MCP_PEERS()                                                                         \
  do {                                                                                                  \
    if (::qeltest::NodeExe().empty() || !std::filesystem::exists(::qeltest::NodeExe()))                \
      GTEST_SKIP() << "node is not installed: the tool-server peer tests need nodejs";                  \
    ASSERT_TRUE(std::filesystem::exists(::qeltest::EverythingServer()))                                 \
        << "the npm peers are missing: run scripts/npm-peers.sh";                                       \
  } while (0)

inline Tessaron::QELDesktopSDK::JsonValue ParseJson(const std::string& text) {
  Tessaron::QELDesktopSDK::JsonValue v;
  EXPECT_TRUE(v.Parse(text)) << text;
  return v;
}

}  // namespace qeltest
