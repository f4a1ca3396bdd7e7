#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Tessaron::QELDesktopSDK {

// One HTTP answer as received: body bytes unchanged, header fields by name.
struct HttpResponse {
  std::string body;
  std::map<std::string, std::string> headers;
  int statusCode = 0;

  // Exact name first, then the first name equal without regard to case.
  std::string GetHeader(const std::string& name) const;
};

// JSON REST requests, one attempt each, never through a proxy.
class IHttpClient {
 public:
  virtual ~IHttpClient() = default;
  virtual bool Get(const std::string& url, HttpResponse& response) = 0;
  virtual bool Post(const std::string& url, const std::string& body, HttpResponse& response) = 0;
  virtual bool Put(const std::string& url, const std::string& body, HttpResponse& response) = 0;
  virtual bool Delete(const std::string& url, HttpResponse& response) = 0;
  virtual void SetTimeout(std::int64_t milliseconds) = 0;
  virtual bool SetHeaders(const std::map<std::string, std::string>& headers) = 0;
  virtual bool AddHeader(const std::string& name, const std::string& value) = 0;
  virtual void Reset() = 0;
  virtual int GetStatusCode() = 0;
  virtual int GetCurlCode() = 0;
  virtual bool IsSuccess() = 0;
};

}  // namespace Tessaron::QELDesktopSDK
