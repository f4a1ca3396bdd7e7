/*
 * Sends JSON REST requests through curl and keeps the outcome of the latest one, so a caller makes
 * a request first and then asks for the curl code, the HTTP status or the combined verdict.
 * Headers and time-out are state of the client, shared by the requests that follow.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/net/CurlCommon.h"
#include "core/net/IHttpClient.h"

namespace Tessaron::QELDesktopSDK {

// JSON REST client over one easy handle: one attempt per request, no proxy.
// Options persist between requests until Reset.
class CurlHttpClient : public IHttpClient, public CurlCommon {
 public:
  // A JSON answer larger than this stops the transfer (curl code 23).
  static constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

  CurlHttpClient();
  ~CurlHttpClient() override;

  bool Get(const std::string& url, HttpResponse& response) override;
  bool Post(const std::string& url, const std::string& body, HttpResponse& response) override;
  bool Put(const std::string& url, const std::string& body, HttpResponse& response) override;
  bool Delete(const std::string& url, HttpResponse& response) override;
  void SetTimeout(std::int64_t milliseconds) override;
  bool SetHeaders(const std::map<std::string, std::string>& headers) override;
  bool AddHeader(const std::string& name, const std::string& value) override;
  void Reset() override;
  int GetStatusCode() override { return lastHttpCode_; }
  int GetCurlCode() override { return lastCurlCode_; }
  // Judges both codes together: a transfer that ends with curl code 0 still fails here when the
  // status is 201.
  bool IsSuccess() override { return IsSuccessCase(lastCurlCode_, lastHttpCode_); }

  std::int64_t GetTimeout() const { return timeoutMs_; }

 private:
  bool Perform(const std::string& url, const char* method, HttpResponse& response, const std::string* body);
  // curl calls back through plain C function pointers, so these are static and get the object as
  // the last argument.
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);

  // Milliseconds, so 30 seconds unless SetTimeout changes it.
  std::int64_t timeoutMs_ = 30000;
  std::map<std::string, std::string> headers_;
  HttpResponse response_;
  bool bodyTooLarge_ = false;
};

}  // namespace Tessaron::QELDesktopSDK
