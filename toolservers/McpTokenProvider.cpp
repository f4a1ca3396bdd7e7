/*
 * Hands out access and identity tokens for tool servers, from a map keyed by the request's fields
 * or, when the entry is missing or close to expiry, from a fetch function. GetToken copies the
 * entry under the lock, judges it and fetches without the lock, then locks again to store the
 * result. Two threads that miss on the same key may therefore both fetch, and the later one's
 * tokens stay in the map.
 */
#include "toolservers/McpTokenProvider.h"

#include "core/identity/QelSDKUtil.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/Logger.h"
#include "core/runtime/SystemUtils.h"

namespace Tessaron::QELDesktopSDK {

void FillMcpTokenRequest(McpTokenRequest& request, const std::string& resource, const char* scope) {
  ConfigurationManager* config = ConfigurationManager::GetInstance();
  request.resourceId = resource.empty() ? kDefaultMcpResourceId : resource;
  // Only a null scope is replaced; an empty one is kept as it is.
  request.scopes = scope ? scope : kDefaultMcpScope;
  QELString text;
  // Held in a named string because the call below is given a pointer into it.
  const std::string defaultId = config->GetDefaultMcpClientId();
  config->GetString(text, "mcp_client_id", ConfigScope::Global, false, defaultId.c_str());
  request.clientId = text.ToStdString();
  config->GetString(text, "morvel_env", ConfigScope::Global, false, "");
  request.environment = text.ToStdString();
}

std::string McpTokenCacheKey(const McpTokenRequest& request) {
  std::string key = request.resourceId + "\n" + request.scopes + "\n" + request.clientId;
  // Tokens of different environments get separate entries, so changing the setting leads to a new
  // look-up and not to a token of the old environment.
  if (!request.environment.empty()) key += "\n" + request.environment;
  return key;
}

McpTokenProvider::McpTokenProvider(std::function<std::int64_t()> nowSeconds, FetchFn fetch)
    : nowSeconds_(nowSeconds ? std::move(nowSeconds) : [] { return GetTimeNow(TimeUnit::Seconds); }),
      fetch_(fetch ? std::move(fetch) : FetchFn(&McpTokenProvider::FetchToken)) {}

std::int64_t McpTokenProvider::SoftRefreshSeconds() {
  return ConfigurationManager::GetInstance()->GetInt("mcpTokenSoftRefreshSeconds", ConfigScope::Global, false, 60);
}

bool McpTokenProvider::IsFresh(const McpTokenEntry& entry) const {
  // With a margin of 60 and the clock at 1000, an expiry of 1061 is fresh and 1060 is not. An
  // entry that was never filled has no access token and fails the first test.
  return !entry.accessToken.empty() && entry.expiry - nowSeconds_() > SoftRefreshSeconds();
}

// Looks at the access token only, so a true result doesn't promise that GetToken can also serve an
// identity token without a fetch.
bool McpTokenProvider::IsCachedTokenFresh(const McpTokenRequest& request) {
  const std::string key = McpTokenCacheKey(request);
  McpTokenEntry copy;
  {
    StdMutexLock lock(&lock_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return false;
    copy = it->second;
  }
  return IsFresh(copy);
}

int McpTokenProvider::GetToken(const McpTokenRequest& request, std::int64_t timeoutMs, std::string& accessToken,
                               std::string* idToken) {
  const std::string key = McpTokenCacheKey(request);
  // Cleared before anything can fail, so each error return leaves the outputs empty.
  accessToken.clear();
  if (idToken) idToken->clear();
  McpTokenEntry entry;
  {
    StdMutexLock lock(&lock_);
    auto it = cache_.find(key);
    if (it != cache_.end()) entry = it->second;
  }
  // A fresh entry without an identity token counts as a miss for a caller who wants one, and both
  // tokens are fetched.
  if (IsFresh(entry) && (!idToken || !entry.idToken.empty())) {
    QEL_LOG_DEV("McpTokenProvider::GetToken - Using cached token (and id if requested) for rid=%s scope=%s",
                request.resourceId.c_str(), request.scopes.c_str());
    accessToken = entry.accessToken;
    if (idToken) *idToken = entry.idToken;
    return 0;
  }

  // Fetched into locals, so whatever a failing fetch leaves behind never reaches the caller.
  std::string fetchedAccess, fetchedId;
  const int code = fetch_(request, timeoutMs, fetchedAccess, idToken ? &fetchedId : nullptr);
  QEL_LOG_DEV("McpTokenProvider::GetToken - fetch returned: %d", code);
  if (code != 0) {
    StdMutexLock lock(&lock_);
    // Adds an empty entry if the key is new. That entry is never fresh, so the next call fetches
    // again.
    cache_.try_emplace(key);  // a failed fetch leaves what was there
    return code;
  }
  std::int64_t expiry = 0;
  // A token whose expiry can't be read is neither stored nor returned, as its freshness couldn't
  // be judged later.
  if (!ReadJwtExpiry(fetchedAccess, expiry) || expiry <= 0) return 10;
  {
    StdMutexLock lock(&lock_);
    // Looked up anew, since ClearAll or Invalidate may have removed the entry during the fetch.
    McpTokenEntry& stored = cache_[key];
    stored.accessToken = fetchedAccess;
    stored.expiry = expiry;
    if (idToken) stored.idToken = fetchedId;
    entry = stored;
  }
  accessToken = entry.accessToken;
  if (idToken) *idToken = entry.idToken;
  QEL_LOG_DEV("McpTokenProvider::GetToken - cached tokens rid=%s scope=%s exp=%lld", request.resourceId.c_str(),
              request.scopes.c_str(), static_cast<long long>(expiry));
  return 0;
}

void McpTokenProvider::ClearAll() {
  StdMutexLock lock(&lock_);
  cache_.clear();
}

void McpTokenProvider::Invalidate(const McpTokenRequest& request) {
  const std::string key = McpTokenCacheKey(request);
  // The key is built before locking, and erasing one that isn't there does nothing.
  StdMutexLock lock(&lock_);
  cache_.erase(key);
}

int McpTokenProvider::FetchToken(const McpTokenRequest& request, std::int64_t timeoutMs, std::string& accessToken,
                                 std::string* idToken) {
  // Carries the request and the reply: the helper's tokens are read back from the same object
  // after the call.
  JsonValue args;
  args["nubra"] = true;
  args["mcp_resource_id"] = request.resourceId;
  args["mcp_scopes"] = request.scopes;
  if (!request.clientId.empty()) args["mcp_client_id"] = request.clientId;
  if (!request.environment.empty()) args["morvel_env"] = request.environment;
  args["_timeout"] = timeoutMs;
  if (idToken) args["get_id_token"] = true;
  const int code = QelSDKUtil::GetInstance()->GetMcpClientToken(args, timeoutMs);
  if (code != 0) return code;
  accessToken = args.Get("access_token").TextRef();
  if (idToken) *idToken = args.Get("id_token").TextRef();
  // A successful call without an access token is turned into code 10, so 0 always comes with a
  // token.
  return accessToken.empty() ? 10 : 0;
}

}  // namespace Tessaron::QELDesktopSDK
