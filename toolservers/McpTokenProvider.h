#pragma once

// Lock rules: McpTokenProvider::lock_ guards cache_ and nothing else. It is
// held only while the map is read or written, never during a fetch through
// the helper executable, so a slow fetch never blocks another thread's
// ClearAll or a look-up of another key.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/runtime/StdMutex.h"

namespace Tessaron::QELDesktopSDK {

// The resource of token requests that name no server address.
inline constexpr const char* kDefaultMcpResourceId = "qelmcp://localhost/tool-servers";
inline constexpr const char* kDefaultMcpScope = "mcp:default";

struct McpTokenRequest {
  std::string resourceId;
  std::string scopes;
  std::string clientId;
  std::string environment;
};

struct McpTokenEntry {
  std::string accessToken;
  std::string idToken;
  std::int64_t expiry = 0;  // seconds since the epoch, from the token's "exp"
};

// Fills a request from the settings: "mcp_client_id" (default by service
// environment) and "morvel_env". An empty resource gives the default
// resource, a null scope "mcp:default". Any thread.
void FillMcpTokenRequest(McpTokenRequest& request, const std::string& resource, const char* scope);
// resourceId, scopes and clientId joined by line feeds, plus a line feed
// and the environment when there is one.
std::string McpTokenCacheKey(const McpTokenRequest& request);

// Access (and identity) tokens for tool servers, cached per request key.
// All operations may be called from any thread.
class IMcpTokenProvider {
 public:
  virtual ~IMcpTokenProvider() = default;
  // Whether a cached access token stays valid beyond the soft-refresh margin.
  virtual bool IsCachedTokenFresh(const McpTokenRequest& request) = 0;
  // 0 with the tokens; the helper's code when the fetch failed; 10 when it
  // gave no access token or one without a readable positive "exp" (the
  // outputs are then left empty). `idToken` null: no identity token wanted.
  virtual int GetToken(const McpTokenRequest& request, std::int64_t timeoutMs, std::string& accessToken,
                       std::string* idToken) = 0;
  virtual void ClearAll() = 0;
  virtual void Invalidate(const McpTokenRequest& request) = 0;
};

class McpTokenProvider : public IMcpTokenProvider {
 public:
  // Asks the helper for tokens: 0 or its failure code, the reply's tokens
  // in the outputs. Replaced in tests that need no helper.
  using FetchFn = std::function<int(const McpTokenRequest&, std::int64_t timeoutMs, std::string& accessToken,
                                    std::string* idToken)>;

  // Defaults: the wall clock in seconds and the helper executable.
  explicit McpTokenProvider(std::function<std::int64_t()> nowSeconds = {}, FetchFn fetch = {});

  bool IsCachedTokenFresh(const McpTokenRequest& request) override;
  int GetToken(const McpTokenRequest& request, std::int64_t timeoutMs, std::string& accessToken,
               std::string* idToken) override;
  void ClearAll() override;
  void Invalidate(const McpTokenRequest& request) override;

  // The helper's "GetMCPClientToken" call.
  static int FetchToken(const McpTokenRequest& request, std::int64_t timeoutMs, std::string& accessToken,
                        std::string* idToken);
  // The setting "mcpTokenSoftRefreshSeconds" (60 when missing or not positive).
  static std::int64_t SoftRefreshSeconds();

 private:
  bool IsFresh(const McpTokenEntry& entry) const;

  std::function<std::int64_t()> nowSeconds_;
  FetchFn fetch_;
  StdMutex lock_;
  std::unordered_map<std::string, McpTokenEntry> cache_;  // guarded by lock_
};

}  // namespace Tessaron::QELDesktopSDK
