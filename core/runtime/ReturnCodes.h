#pragma once

namespace Tessaron::QELDesktopSDK {

// The kit's return codes: the same numbers in host replies ("_returnCode"),
// task results, sibling-library replies and internal calls. Code uses these
// names, never the numbers.
enum ReturnCode : int {
  kRcNotSet = -1,              // not set yet; also could not run
  kRcSuccess = 0,
  kRcLoadFailed = 1,           // a sibling library could not be loaded
  kRcReplyLater = 1,           // page handlers: the reply follows later
  kRcNoHandler = 2,            // no handler, no library answers, or no "_returnCode"
  kRcInvalidArgs = 3,
  kRcNotDelivered = 7,         // not delivered or not shown in the UI
  kRcNotReachable = 8,         // recipient not reachable or not bound
  kRcAllDiscoveryFailed = 9,   // every tool-server discovery source failed
  kRcNotReady = 10,            // not ready, timed out, or no data
  kRcUserActionRequired = 11,
  kRcInitRefused = 12,         // a sibling library refused to initialise
  kRcNoToolServers = 103,      // the installer service knows no tool servers
  kRcPanelNotVisible = 500,    // "IsVisible" of a hidden or missing panel
  kRcTransportFailed = 1000,   // tool-server transport, HTTP or session failure
  kRcLaunchFailed = 1001,
  kRcRequestCancelled = 1002,
  kRcNoAccessToken = 1003,
};

}  // namespace Tessaron::QELDesktopSDK
