/*
 * Sends GET, POST, PUT and DELETE requests over one reused curl handle and collects the answer in
 * memory. The four verbs all go through Perform, which configures the handle, runs a single
 * transfer and copies the result to the caller. During the transfer libcurl calls OnBody and
 * OnHeader, which fill response_ through the object pointer. Handle options persist between
 * requests, so Perform sets or undoes what the previous one left. Calls on one object must not
 * overlap.
 */
#include "core/net/CurlHttpClient.h"

#include <cctype>

#include "core/runtime/Logger.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// The result points into the caller's buffer and must be copied to outlive it. For " a b \r\n", b
// is 1 and e is 3, which gives "a b"; a blank-only input gives an empty view.
std::string_view TrimView(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return std::string_view();
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::string LowerCopy(const std::string& s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Header names ignore case, so a miss on the exact spelling falls back to comparing lowercase
// copies: "content-type" finds "Content-Type". A missing header and one with an empty value both
// return an empty string.
std::string HttpResponse::GetHeader(const std::string& name) const {
  auto it = headers.find(name);
  if (it != headers.end()) return it->second;
  std::string lower = LowerCopy(name);
  for (const auto& [key, value] : headers)
    if (LowerCopy(key) == lower) return value;
  return std::string();
}

CurlHttpClient::CurlHttpClient() {
  // The qualified call goes past this class's own AddHeader, so the two defaults are sent but do
  // not appear in headers_.
  CurlCommon::AddHeader("Content-Type", "application/json");
  CurlCommon::AddHeader("Accept", "application/json");
  SetTimeout(timeoutMs_);
}

CurlHttpClient::~CurlHttpClient() = default;

void CurlHttpClient::SetTimeout(std::int64_t milliseconds) {
  timeoutMs_ = milliseconds;
  // Whole milliseconds: a sub-second limit stays a limit. 0 or less: none.
  if (handle_) curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(milliseconds > 0 ? milliseconds : 0));
}

bool CurlHttpClient::SetHeaders(const std::map<std::string, std::string>& headers) {
  headers_ = headers;
  for (const auto& [name, value] : headers_) CurlCommon::AddHeader(name, value);
  return true;
}

bool CurlHttpClient::AddHeader(const std::string& name, const std::string& value) {
  headers_[name] = value;
  return CurlCommon::AddHeader(name, value);
}

void CurlHttpClient::Reset() {
  headers_.clear();
  FreeHeaderList();
  if (handle_) {
    // The handle keeps a plain pointer to the list, so it must be cleared before another transfer
    // could read the freed entries.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_URL, nullptr);
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
    // Puts the handle back to GET, since clearing the body pointer alone does not change the
    // request type.
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, nullptr);
  }
  response_.body.clear();
  response_.headers.clear();
  lastCurlCode_ = 0;
  lastHttpCode_ = 0;
}

bool CurlHttpClient::Get(const std::string& url, HttpResponse& response) {
  return Perform(url, "GET", response, nullptr);
}

bool CurlHttpClient::Post(const std::string& url, const std::string& body, HttpResponse& response) {
  return Perform(url, "POST", response, &body);
}

bool CurlHttpClient::Put(const std::string& url, const std::string& body, HttpResponse& response) {
  return Perform(url, "PUT", response, &body);
}

bool CurlHttpClient::Delete(const std::string& url, HttpResponse& response) {
  return Perform(url, "DELETE", response, nullptr);
}

size_t CurlHttpClient::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* client = static_cast<CurlHttpClient*>(self);
  size_t n = size * count;
  // Checked before appending, so the body never grows past the limit. The block that would cross
  // it is dropped whole, while earlier blocks stay in the response.
  if (client->response_.body.size() + n > kMaxBodyBytes) {
    client->bodyTooLarge_ = true;
    return 0;  // libcurl stops with CURLE_WRITE_ERROR
  }
  client->response_.body.append(data, n);
  return n;
}

size_t CurlHttpClient::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* client = static_cast<CurlHttpClient*>(self);
  size_t n = size * count;
  std::string_view line(data, n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = TrimView(line.substr(0, colon));
    if (!name.empty()) client->response_.headers[std::string(name)] = std::string(TrimView(line.substr(colon + 1)));
  }
  // Skipped lines are reported as consumed too, because a smaller count would make libcurl abort
  // the transfer.
  return n;
}

bool CurlHttpClient::Perform(const std::string& url, const char* method, HttpResponse& response,
                             const std::string* body) {
  response_.body.clear();
  response_.headers.clear();
  bodyTooLarge_ = false;
  if (!handle_) {
    lastCurlCode_ = CURLE_FAILED_INIT;
    lastHttpCode_ = 0;
  } else if (SetUrl(url, "CurlHttpClient::Perform")) {
    if (body) {
      // The explicit size lets a body contain zero bytes; without it libcurl would measure the
      // text with strlen.
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body->c_str());
    } else {
      curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    }
    // Replaces just the verb. A PUT is set up as a POST with a body and a DELETE as a GET, and
    // this line puts the right word on the request line.
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlHttpClient::OnBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &CurlHttpClient::OnHeader);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    lastCurlCode_ = curl_easy_perform(handle_);
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    lastHttpCode_ = static_cast<int>(status);
    // The body is the caller's string: it must not be sent again by a later
    // request after the caller has let it go.
    if (body) {
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    }
    if (bodyTooLarge_)
      QEL_LOG_ERROR("CurlHttpClient::Perform: %s %s stopped: the answer exceeds %zu bytes", method,
                    url.substr(0, 256).c_str(), kMaxBodyBytes);
  }
  // Copied on failure as well, so the caller may find a partial body there and must go by the
  // return value.
  response.body = response_.body;
  response.statusCode = lastHttpCode_;
  response.headers = response_.headers;
  return IsSuccess();
}

}  // namespace Tessaron::QELDesktopSDK
