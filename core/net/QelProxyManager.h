#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "core/runtime/QELString.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/StdMutex.h"

namespace Tessaron::QELDesktopSDK {

// The text of a QELString, "" for an unset one.
inline const char* TextOf(const QELString& s) { return s.c_str() ? s.c_str() : ""; }

// One proxy answer for a URL.
struct ProxyInfo {
  bool found = false;
  QELString user;
  QELString password;
  QELString server;
  QELString port;
  std::uint32_t authScheme = 0;  // 1 basic, 2 digest, 4 NTLM, else any
  std::int64_t cachedAt = 0;     // seconds since the epoch
};

// The records exchanged with the proxy library (fixed binary layout).
struct ProxyLookupRequest {
  const char* url = nullptr;
  const char* user = nullptr;
  const char* password = nullptr;
  std::uint8_t flag = 1;
  std::uint8_t unused[7] = {};
};
static_assert(sizeof(ProxyLookupRequest) == 32, "proxy library request layout");

struct ProxyLookupResult {
  const char* user = nullptr;
  const char* password = nullptr;
  const char* server = nullptr;
  const char* port = nullptr;
  std::uint32_t authScheme = 0;
  std::uint32_t unused = 0;
};
static_assert(sizeof(ProxyLookupResult) == 40, "proxy library result layout");

using VornGetProxyInfoFn = int (*)(const ProxyLookupRequest*, ProxyLookupResult*);

// Asks the proxy library which proxy serves a URL and caches the answers
// ("QelProxyManager", order 13). Lookups come from download and probe paths
// on any thread, so the cache is guarded.
class QelProxyManager : public Singleton {
 public:
  enum Result : int { kFound = 0, kNoProxy = 1, kUnavailable = 2, kEmptyUrl = 4 };

  static QelProxyManager* GetInstance(int mode = kGetOrCreate);

  QelProxyManager();
  ~QelProxyManager() override;
  void Shutdown() override {}

  virtual int GetProxy(const QELString& url, ProxyInfo& info, bool force);
  virtual int GetProxyWithCredentials(const QELString& url, const QELString& user, const QELString& password,
                                      ProxyInfo& info, bool force);
  virtual int FetchProxy(ProxyLookupRequest& request, ProxyInfo& info);
  virtual int CallProxyLibrary(ProxyLookupRequest& request, ProxyLookupResult& result);
  virtual bool HasCachedProxy(const QELString& url);
  virtual bool IsCachedProxyFresh(const QELString& url);
  virtual void DropCachedProxy(const QELString& url);

  // Seconds since the epoch; replaceable so cache ageing can be tested.
  void SetClock(std::function<std::int64_t()> clock);

 private:
  std::int64_t Now();

  StdMutex lock_;
  std::map<QELString, ProxyInfo> cache_;
  std::function<std::int64_t()> clock_;
};

}  // namespace Tessaron::QELDesktopSDK
