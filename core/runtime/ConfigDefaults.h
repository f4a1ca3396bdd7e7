#pragma once

// Built-in addresses and client ids, one set per service environment. The
// hosts are placeholders under the reserved example.invalid domain: the
// product's real values belong in its settings file.
namespace Tessaron::QELDesktopSDK::ConfigDefaults {

struct EnvironmentHosts {
  const char* analytics;        // analytics batch and allow-list endpoints
  const char* configService;    // preference / configuration service
  const char* mcpClientId;      // OAuth client id of tool-server token requests (48 letters and digits)
};

inline constexpr EnvironmentHosts kDev = {"https://analytics.dev.example.invalid", "https://config.dev.example.invalid",
                                          "QelExampleDEVClientId012345678901234567890123456"};
inline constexpr EnvironmentHosts kStg = {"https://analytics.stg.example.invalid", "https://config.stg.example.invalid",
                                          "QelExampleSTGClientId012345678901234567890123456"};
inline constexpr EnvironmentHosts kPrd = {"https://analytics.example.invalid", "https://config.example.invalid",
                                          "QelExamplePRDClientId012345678901234567890123456"};

// The content network of the web panels: staging serves staging and development.
inline constexpr const char* kContentHostStaging = "https://panels.stg.example.invalid";
inline constexpr const char* kContentHostProduction = "https://panels.example.invalid";

inline constexpr const char* kAnalyticsBatchPath = "/qel/v1/analytics/batch";
inline constexpr const char* kWhitelistPath = "/api/v1/whitelist/";
inline constexpr const char* kConfigServicePath = "/config/v1";
inline constexpr const char* kWebPanelPath = "/qel/qo-csi-panel-web/";

}  // namespace Tessaron::QELDesktopSDK::ConfigDefaults
