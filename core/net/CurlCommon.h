#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <string>

#include "core/runtime/CallbackRecord.h"
#include "core/net/QelProxyManager.h"

namespace Tessaron::QELDesktopSDK {

// Transfer counts as libcurl reports them, and the relay to the owner.
struct CurlProgress {
  std::int64_t downloadTotal = 0;
  std::int64_t downloaded = 0;
  std::int64_t uploadTotal = 0;
  std::int64_t uploaded = 0;
  CallbackRecord relay;
};

// One libcurl easy handle with its request headers, last results, trace
// output and the direct-then-proxy try policy of the downloader.
class CurlCommon {
 public:
  CurlCommon(const CurlCommon&) = delete;
  CurlCommon& operator=(const CurlCommon&) = delete;

  // Success is curl code 0 with HTTP status 200 exactly.
  static bool IsSuccessCase(int curlCode, int httpCode);
  // Escapes every value in place; returns how many could not be escaped,
  // -1 when no handle could be made.
  static int UrlEncodeParams(std::map<std::string, std::string>& params);

  bool AddHeader(const std::string& name, const std::string& value);
  void SetProgressHook(const CallbackRecord& hook) { progressHook_ = hook; }

  virtual bool IsErrorRetriable(int curlCode, int httpCode);
  virtual bool GetProxyInfo(const std::string& url, ProxyInfo& info, bool refresh);
  virtual bool ShouldExecuteTry(const std::string& url, int tryIndex);
  virtual void OnTryFailed(const std::string& url, int tryIndex);
  virtual int OnProgress(CurlProgress* progress);

  // Longest address a request accepts.
  static constexpr size_t kMaxUrlLength = 64 * 1024;

 protected:
  CurlCommon();
  ~CurlCommon();

  void SetProxyForRetry(const std::string& url, int tryIndex);
  void SetProxyInfo(const ProxyInfo& info);
  // Sets the address after checking it is an http or https URL of
  // reasonable length; a refused address stores CURLE_URL_MALFORMAT.
  bool SetUrl(const std::string& url, const char* caller);
  void FreeHeaderList();

  CURL* handle_ = nullptr;
  curl_slist* headerList_ = nullptr;
  int lastCurlCode_ = 0;
  int lastHttpCode_ = 0;
  CurlProgress progress_;
  CallbackRecord progressHook_;

 private:
  void ApplyTransportDefaults();
};

}  // namespace Tessaron::QELDesktopSDK
