/*
 * Answers which proxy serves a URL by calling an export of the proxy library, and remembers
 * answers in a map keyed by the URL text. A lookup tries the map first unless forced; then
 * FetchProxy turns the library's record into a ProxyInfo by way of CallProxyLibrary. Found and
 * no-proxy answers are both stored, while codes above 1 are handed back unstored. Age removes
 * nothing: IsCachedProxyFresh only reports it, and an entry stays until DropCachedProxy erases it
 * or a newer answer replaces it.
 */
#include "core/net/QelProxyManager.h"

#include "core/net/QelProxyWrapperManager.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/Logger.h"
#include "core/runtime/SystemUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

const char* OrEmpty(const char* s) { return s ? s : ""; }

}  // namespace

QelProxyManager* QelProxyManager::GetInstance(int mode) {
  return GetSingleton<QelProxyManager>(mode, "QelProxyManager", 13);
}

QelProxyManager::QelProxyManager() = default;
QelProxyManager::~QelProxyManager() = default;

void QelProxyManager::SetClock(std::function<std::int64_t()> clock) {
  StdMutexLock lock(&lock_);
  clock_ = std::move(clock);
}

std::int64_t QelProxyManager::Now() {
  StdMutexLock lock(&lock_);
  return clock_ ? clock_() : GetTimeNow(TimeUnit::Seconds);
}

int QelProxyManager::GetProxy(const QELString& url, ProxyInfo& info, bool force) {
  return GetProxyWithCredentials(url, QELString(""), QELString(""), info, force);
}

int QelProxyManager::GetProxyWithCredentials(const QELString& url, const QELString& user,
                                             const QELString& password, ProxyInfo& info, bool force) {
  if (url.IsEmpty()) return kEmptyUrl;
  if (!force) {
    // Now() takes lock_ itself, so the time is read before this scope locks it.
    std::int64_t now = Now();
    StdMutexLock lock(&lock_);
    auto it = cache_.find(url);
    if (it != cache_.end()) {
      // A hit restarts the entry's age: stored at 1000000 and read at 1000005, it counts as fresh
      // until 1000015 with a lifetime of 10.
      it->second.cachedAt = now;
      info = it->second;
      return info.found ? kFound : kNoProxy;
    }
  }
  ProxyLookupRequest request;
  request.url = TextOf(url);
  request.user = TextOf(user);
  request.password = TextOf(password);
  request.flag = 1;
  // The library is asked without holding the lock: it may take a while.
  int rc = FetchProxy(request, info);
  // A code above 1, such as 2 for a missing export, leaves before the map is touched, so an older
  // entry survives a failed forced lookup.
  if (rc > kNoProxy) return rc;
  info.cachedAt = Now();
  StdMutexLock lock(&lock_);
  cache_[url] = info;
  return rc;
}

int QelProxyManager::FetchProxy(ProxyLookupRequest& request, ProxyInfo& info) {
  ProxyLookupResult result{};
  int rc = CallProxyLibrary(request, result);
  const char* url = OrEmpty(request.url);
  if (rc == 0) {
    info.found = true;
    info.authScheme = result.authScheme;
    info.user = QELString(OrEmpty(result.user));
    info.password = QELString(OrEmpty(result.password));
    info.server = QELString(OrEmpty(result.server));
    info.port = QELString(OrEmpty(result.port));
    QEL_LOG_DEBUG("Proxy Detected for URL %s: server=%s, port=%s, username=%s, authScheme=%lu", url,
                  TextOf(info.server), TextOf(info.port), TextOf(info.user),
                  static_cast<unsigned long>(info.authScheme));
    return kFound;
  }
  info.found = false;
  // 6 and 7 are folded into 1 so that the caller stores them as a no-proxy answer. A 3 falls
  // through, is logged as an error and is returned as it came.
  if (rc == 1 || rc == 6 || rc == 7) {
    QEL_LOG_DEBUG("No Available Proxy Detected for URL %s, and return value is %d", url, rc);
    return kNoProxy;
  }
  QEL_LOG_ERROR("Fetching proxy for URL %s, and return value is %d", url, rc);
  return rc;
}

int QelProxyManager::CallProxyLibrary(ProxyLookupRequest& request, ProxyLookupResult& result) {
  QelProxyWrapperManager* wrapper = QelProxyWrapperManager::GetInstance();
  if (!wrapper || !wrapper->EnsureLoaded()) {
    QEL_LOG_DEBUG("QelProxyManager: loading vornProxyManager dynamic library failed!");
    return kUnavailable;
  }
  auto fn = reinterpret_cast<VornGetProxyInfoFn>(wrapper->GetFunction("vornGetProxyInfo"));
  if (!fn) return kUnavailable;
  return fn(&request, &result);
}

bool QelProxyManager::HasCachedProxy(const QELString& url) {
  StdMutexLock lock(&lock_);
  return cache_.count(url) != 0;
}

bool QelProxyManager::IsCachedProxyFresh(const QELString& url) {
  std::int64_t now = Now();
  ConfigurationManager* config = ConfigurationManager::GetInstance();
  std::int64_t lifetime = config ? config->GetInt("ProxyCacheTime", ConfigScope::Global, false, 10) : 10;
  StdMutexLock lock(&lock_);
  auto it = cache_.find(url);
  if (it == cache_.end()) return false;
  // The limit is inclusive: an entry stamped 1000000 with a lifetime of 10 is fresh at 1000010 and
  // stale at 1000011.
  return now <= it->second.cachedAt + lifetime;
}

void QelProxyManager::DropCachedProxy(const QELString& url) {
  StdMutexLock lock(&lock_);
  cache_.erase(url);
}

}  // namespace Tessaron::QELDesktopSDK
