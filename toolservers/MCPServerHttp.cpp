// The protocol client over streamable HTTP of MCPServer: session opening,
// tokens, JSON and event-stream answers, the one retry, error objects and
// the close message. Lock rules: see MCPServer.h (httpLock).

#include <curl/curl.h>

#include <memory>

#include "core/analytics/Facet.h"
#include "core/net/CurlHttpClient.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"
#include "core/runtime/StringUtils.h"
#include "toolservers/DependencyContainer.h"
#include "toolservers/MCPAnalyticsTracker.h"
#include "toolservers/MCPServer.h"

namespace Tessaron::QELDesktopSDK {

namespace {

constexpr const char* kProtocolVersion = "2025-06-18";
constexpr const char* kNoSessionText = "No valid session ID provided";
// What of a server's answer may reach a log line or an error object.
constexpr size_t kBodyLogCap = 4096;

bool AuthBypass() { return SettingInt("disableAuthForMcpExecute", ConfigScope::Runtime, 0) != 0; }

std::string CurlText(int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

// A server's answer as it may be shown: secrets left out, long ones cut.
std::string ShownBody(const std::string& body) {
  std::string shown = RedactText(body.size() > kBodyLogCap * 4 ? body.substr(0, kBodyLogCap * 4) : body);
  if (shown.size() > kBodyLogCap)
    shown = shown.substr(0, kBodyLogCap) + "... (" + std::to_string(body.size()) + " bytes)";
  return shown;
}

// The media type of a Content-Type value, lower case, parameters dropped.
std::string MediaType(const std::string& contentType) {
  return ToLower(Trim(contentType.substr(0, contentType.find(';'))));
}

// The "data" of every event of an event stream, in order: lines end at CR,
// LF or CRLF; a blank line ends an event; multi-line data is joined with
// LF; comments and other fields are skipped.
std::vector<std::string> EventStreamData(const std::string& body) {
  std::vector<std::string> events;
  std::string data;
  bool hasData = false;
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find_first_of("\r\n", at);
    const bool last = end == std::string::npos;
    const std::string line = body.substr(at, last ? std::string::npos : end - at);
    if (line.empty()) {
      if (hasData) events.push_back(data);
      data.clear();
      hasData = false;
    } else if (line[0] != ':') {
      const size_t colon = line.find(':');
      const std::string field = line.substr(0, colon);
      std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (field == "data") {
        if (hasData) data += '\n';
        data += value;
        hasData = true;
      }
    }
    if (last) break;
    at = end + ((body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n') ? 2 : 1);
  }
  if (hasData) events.push_back(data);  // a stream cut before its blank line
  return events;
}

// The request's answer in a 2xx body; false when there is none to read.
// With an "id", the response carrying that id; a notification takes the
// last message (or nothing: an empty body is its acknowledgement).
bool DecodeAnswer(const JsonValue& request, const HttpResponse& http, JsonValue& response) {
  const bool isRequest = request.HasMember("id");
  if (!isRequest && Trim(http.body).empty()) {
    response = JsonValue();
    response["jsonrpc"] = "2.0";
    response["result"].SetEmptyObject();
    return true;
  }
  std::vector<std::string> messages;
  if (MediaType(http.GetHeader("content-type")) == "text/event-stream")
    messages = EventStreamData(http.body);
  else
    messages.push_back(http.body);
  const std::string wanted = request.Get("id").ToStdString();
  bool found = false;
  for (const std::string& text : messages) {
    JsonValue message;
    if (!message.Parse(text) || !message.IsObject()) continue;
    if (message.HasMember("method")) continue;  // a notification or a request of the server
    if (isRequest && message.Get("id").ToStdString() != wanted) continue;
    response = std::move(message);
    found = true;
    if (isRequest) break;
  }
  return found;
}

void MarkAnswered(JsonValue& response) {
  if (response.HasMember("result") && response.Get("result").IsObject() &&
      !response.Get("result").HasMember("isError"))
    response["result"]["isError"] = false;
}

void WriteError(JsonValue& response, const JsonValue& error) {
  response = JsonValue();
  response["error"] = error;
  response["result"]["isError"] = true;
}

// The code-2 failure of a 2xx answer that holds no readable answer.
void WriteUnreadable(JsonValue& response, const std::string& server, const HttpResponse& http) {
  QEL_LOG_ERROR("MCPServer::SendRequestHttp - Unreadable answer from server %s (content type %s): %s", server.c_str(),
                ShownBody(http.GetHeader("content-type")).c_str(), ShownBody(http.body).c_str());
  JsonValue error;
  error["code"] = 2;
  error["message"] = "Failed to parse response as JSON";
  error["data"] = ShownBody(http.body);
  WriteError(response, error);
}

// A session id is visible ASCII only (the protocol's rule), and short.
bool IsUsableSessionId(const std::string& id) {
  if (id.empty() || id.size() > 1024) return false;
  for (unsigned char c : id)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

bool MCPServer::HttpAuthWanted(bool bypass) const { return !bypass && !IsRemote(); }

std::string MCPServer::HttpSessionId() const {
  StdMutexLock lock(&httpLock);
  return info.sessionId;
}

IHttpClient& MCPServer::MakeHttpClient(std::int64_t timeoutMs, const MCPSendOptions* options) {
  IHttpClient* client = &DependencyContainer::GetInstance()->GetHttpClient();
  if (options && options->httpClient) {
    client = options->httpClient;
    timeoutMs = options->timeoutMs;
  }
  client->SetTimeout(timeoutMs);
  client->Reset();
  client->AddHeader("Content-Type", "application/json");
  client->AddHeader("Accept", "application/json, text/event-stream");
  client->AddHeader("MCP-Protocol-Version", kProtocolVersion);
  const std::string session = HttpSessionId();
  if (!session.empty()) client->AddHeader("Mcp-Session-Id", session);
  return *client;
}

int MCPServer::AddAuthHeaders(IHttpClient& client) {
  if (IsRemote()) return 0;
  const std::int64_t timeoutMs = SettingInt("mcpRequestTimeout", ConfigScope::Global, 10000, true);
  std::string access, identity;
  const int code = DependencyContainer::GetInstance()->GetTokenProvider().GetToken(
      MakeTokenRequest(), timeoutMs, access, info.needIdToken ? &identity : nullptr);
  if (code != 0) return 0;
  int flags = 0;
  if (!access.empty()) {
    client.AddHeader("Authorization", "Bearer " + access);
    flags |= 1;
  }
  if (info.needIdToken && !identity.empty()) {
    client.AddHeader("x-zim-id-token", identity);
    flags |= 2;
  }
  return flags;
}

int MCPServer::SendRequestHttp(const JsonValue& request, JsonValue& response, const MCPSendOptions* options) {
  // A cancel delivery without a client of its own gets one: the shared
  // client may be inside the worker's request right now.
  std::unique_ptr<CurlHttpClient> ownClient;
  MCPSendOptions own;
  if (options && options->cancelDelivery && !options->httpClient) {
    ownClient = std::make_unique<CurlHttpClient>();
    own = *options;
    own.httpClient = ownClient.get();
    if (own.timeoutMs <= 0) own.timeoutMs = GetMCPHttpRequestTimeoutMs();
    options = &own;
  }
  const std::int64_t timeoutMs = GetMCPHttpRequestTimeoutMs();
  response = JsonValue();
  MCPAnalyticsTracker tracker;
  tracker.SetApiName("MCP.AccessToken");
  tracker.AddTag(QELString(info.name));
  IHttpClient& client = MakeHttpClient(timeoutMs, options);
  const bool bypass = AuthBypass();
  const bool remote = IsRemote();
  int flags = 0;
  if (HttpAuthWanted(bypass)) flags = AddAuthHeaders(client);
  QEL_LOG_DEV("MCPServer::SendRequestHttp - bHasAuthorization: %d", flags & 1);
  if (flags & 2) QEL_LOG_DEV("MCPServer::SendRequestHttp - bHasIdToken: %d", 1);
  QEL_LOG_DEV("MCPServer::SendRequestHttp - disableAuthForMcpExecute: %d", bypass ? 1 : 0);
  if (!(flags & 1)) {
    if (bypass) {
      QEL_LOG_WARN(
          "MCPServer::SendRequestHttp - No MCP client authorization token found, allowing request to proceed "
          "without authorization, disableAuthForMcpExecute: %d",
          1);
    } else if (remote) {
      // Tokens are for servers on this machine only.
      QEL_LOG_WARN("MCPServer::SendRequestHttp - Server %s is not on this machine; sending no tokens to %s",
                   info.name.c_str(), RedactUrlCredentials(info.url).c_str());
    } else {
      JsonValue error;
      error["code"] = 1003;
      error["message"] = "No MCP client authorization token found";
      WriteError(response, error);
      tracker.AddFailure("failure_count");
      return 1003;
    }
  }
  tracker.Flush();

  bool openSession = false;
  {
    StdMutexLock lock(&httpLock);
    if (info.sessionId.empty() && !info.sessionInitialized) {
      info.sessionInitialized = true;  // claimed: a cancel meanwhile does not open one too
      openSession = true;
    }
  }
  if (openSession) SendInitalizeRequest(client, options);

  const std::string sentSession = HttpSessionId();
  const std::string body = request.ToStdString(true);
  HttpResponse http;
  client.Post(info.url, body, http);
  int curlCode = client.GetCurlCode();

  tracker.SetApiName("MCP.Execute");
  auto executeTags = [&] {
    tracker.AddTag(QELString("server_name:" + info.name));
    if (curlCode != 0) {
      tracker.AddTag(QELString("curl_code:" + std::to_string(curlCode)));
      tracker.AddTag(QELString("curl_error:" + CurlText(curlCode)));
    }
  };
  executeTags();
  {
    Facet::Core core;
    Facet::Base* facet = core.GetFacet("http");
    Facet::SetOrRemoveField(*facet, "http_method", JsonValue("POST"));
    Facet::SetOrRemoveField(*facet, "http_url", JsonValue(info.url));
    Facet::SetOrRemoveField(*facet, "http_response_code", JsonValue(std::to_string(http.statusCode)));
    tracker.SendWaypoint(&core);
  }
  // The waypoint empties the tracker; the call itself is reported at the end.
  tracker.SetApiName("MCP.Execute");
  executeTags();

  const bool isRequest = request.HasMember("id");
  if (curlCode == 0 && (http.statusCode == 200 || (!isRequest && http.statusCode == 202))) {
    if (DecodeAnswer(request, http, response)) {
      MarkAnswered(response);
      return 0;
    }
    WriteUnreadable(response, info.name, http);
    return 2;
  }
  if (SendRequestHttpWithRetry(body, request, response, options, bypass, !sentSession.empty(), http, curlCode)) return 0;
  if (response.HasMember("error") && response.Get("error").Get("code").AsInt() == 2) return 2;
  WriteError(response, MakeHttpErrorResponse(curlCode, http));
  QEL_LOG_DEBUG("MCPServer::SendRequestHttp - Request to server %s failed: %s", info.name.c_str(),
                response.Get("error").Get("message").AsStdString().c_str());
  return 1000;
}

bool MCPServer::SendRequestHttpWithRetry(const std::string& body, const JsonValue& request, JsonValue& response,
                                         const MCPSendOptions* options, bool bypass, bool sentSession,
                                         HttpResponse& last, int& lastCurl) {
  if (lastCurl != 0) return false;
  const int status = last.statusCode;
  if (status == 401 || status == 403) {
    MCPAnalyticsTracker tracker;
    tracker.SetApiName("MCP.AuthFailed");
    tracker.AddTag(QELString(info.name));
    // A server that refuses requests without a token gets none by design
    // here (bypass, or not on this machine): asking again cannot help.
    if ((options && options->cancelDelivery) || !HttpAuthWanted(bypass)) return false;
    DependencyContainer::GetInstance()->GetTokenProvider().Invalidate(MakeTokenRequest());
    QEL_LOG_WARN("MCPServer::SendRequestHttp - HTTP %ld unauthorized; invalidated MCP token and retrying once",
                 static_cast<long>(status));
    tracker.AddRetry();
    return PostAndParse(body, request, response, options, bypass, last, lastCurl);
  }
  // The session is gone: the server restarted or forgot it. A 404 to a
  // request that carried a session id is the protocol's "session expired".
  const bool lostSession = (status == 400 && last.body.find(kNoSessionText) != std::string::npos) ||
                           (status == 404 && sentSession);
  if (!lostSession) return false;
  bool refused = false;
  {
    StdMutexLock lock(&httpLock);
    refused = httpInitRefused;
    info.sessionId.clear();
  }
  if (refused) return false;
  MCPAnalyticsTracker tracker;
  tracker.SetApiName("MCP.Execute");
  tracker.AddTag(QELString(info.name));
  tracker.AddRetry();
  QEL_LOG_WARN("MCPServer::SendRequestHttp - HTTP %ld: session of server %s is gone; opening a new one and retrying",
               static_cast<long>(status), info.name.c_str());
  IHttpClient& client = MakeHttpClient(GetMCPHttpRequestTimeoutMs(), options);
  if (HttpAuthWanted(bypass)) AddAuthHeaders(client);
  SendInitalizeRequest(client, options);
  return PostAndParse(body, request, response, options, bypass, last, lastCurl);
}

bool MCPServer::PostAndParse(const std::string& body, const JsonValue& request, JsonValue& response,
                             const MCPSendOptions* options, bool bypass, HttpResponse& last, int& lastCurl) {
  IHttpClient& client = MakeHttpClient(GetMCPHttpRequestTimeoutMs(), options);
  if (HttpAuthWanted(bypass)) AddAuthHeaders(client);
  last = HttpResponse();
  client.Post(info.url, body, last);
  lastCurl = client.GetCurlCode();
  const bool isRequest = request.HasMember("id");
  if (lastCurl != 0 || last.statusCode < 200 || last.statusCode > 299) return false;
  if (isRequest && last.statusCode == 202) return false;  // a request must be answered
  if (DecodeAnswer(request, last, response)) {
    MarkAnswered(response);
    return true;
  }
  WriteUnreadable(response, info.name, last);
  return false;
}

JsonValue MCPServer::MakeHttpErrorResponse(int curlCode, const HttpResponse& last) const {
  JsonValue error;
  error["details"]["url"] = info.url;
  if (curlCode != 0) {
    error["code"] = 1000;
    error["message"] = "HTTP request failed to " + info.url + ". " + CurlText(curlCode);
    error["details"]["error_type"] = "network_error";
    error["details"]["curl_code"] = curlCode;
    error["details"]["curl_error"] = CurlText(curlCode);
    return error;
  }
  error["code"] = last.statusCode;
  error["message"] = "HTTP " + std::to_string(last.statusCode) + " error from " + info.url;
  error["details"]["error_type"] = "http_error";
  error["details"]["http_status"] = last.statusCode;
  if (!last.body.empty()) error["details"]["response_body"] = ShownBody(last.body);
  JsonValue parsed;
  if (parsed.Parse(last.body) && !parsed.IsNull()) error["details"]["server_error"] = RedactJson(parsed);
  return error;
}

void MCPServer::SendInitalizeRequest(IHttpClient& client, const MCPSendOptions* options) {
  const std::string initBody = MakeInitializeMessage().ToStdString(true);
  HttpResponse http;
  client.Post(info.url, initBody, http);
  const bool completed = client.GetCurlCode() == 0;
  QEL_LOG_DEV("MCPServer::SendInitalizeRequest - %s code: %d responsebody: %s", completed ? "Success" : "Failure",
              http.statusCode, completed ? ShownBody(http.body).c_str() : "N/A");
  if (!completed || http.statusCode != 200) {
    QEL_LOG_DEV(
        "MCPServer::SendInitalizeRequest - MCP Initalize failed. Http-Streamable protocol might not be supported by "
        "this http server");
    StdMutexLock lock(&httpLock);
    if (completed && http.statusCode == 404) httpInitRefused = true;
    // Nothing reached the server: the next request opens the session.
    if (!completed) info.sessionInitialized = false;
    return;
  }
  std::string session = http.GetHeader("Mcp-Session-Id");
  if (!session.empty() && !IsUsableSessionId(session)) {
    QEL_LOG_WARN("MCPServer::SendInitalizeRequest - Server %s sent an unusable session id (%zu bytes); ignoring it",
                 info.name.c_str(), session.size());
    session.clear();
  }
  {
    StdMutexLock lock(&httpLock);
    info.sessionId = session;
    info.sessionInitialized = true;
  }
  QEL_LOG_DEV("MCPServer::SendInitalizeRequest - Session ID: %s", session.c_str());
  // The client this call used, prepared again with the session id in the
  // headers' order: never the shared one on behalf of a cancel delivery.
  const bool auth = HttpAuthWanted(AuthBypass());
  IHttpClient& ackClient = MakeHttpClient(GetMCPHttpRequestTimeoutMs(), options);
  if (auth) AddAuthHeaders(ackClient);
  const std::string ackBody = MakeInitializedNotification().ToStdString(true);
  HttpResponse ack;
  ackClient.Post(info.url, ackBody, ack);
  const bool acked = ackClient.GetCurlCode() == 0 && ack.statusCode == 202;
  QEL_LOG_DEV("MCPServer::SendInitalizeRequest - %s code: %d response: %s", acked ? "Ack Success" : "Ack Failure",
              ack.statusCode, ShownBody(ack.body).c_str());
  IHttpClient& next = MakeHttpClient(GetMCPHttpRequestTimeoutMs(), options);
  if (auth) AddAuthHeaders(next);
}

bool MCPServer::SendHttpCloseMessage() {
  // A client of its own, gone with its connection before the server ends:
  // the side that closes first keeps the closed connection's record, and
  // the server's port must be free for the next launch.
  CurlHttpClient closeClient;
  const MCPSendOptions closeOptions{false, &closeClient, GetMCPHttpRequestTimeoutMs()};
  IHttpClient& client = MakeHttpClient(0, &closeOptions);
  JsonValue close;
  close["jsonrpc"] = "2.0";
  close["method"] = "close";
  close["id"] = 42;
  const std::string body = close.ToStdString();
  QEL_LOG_DEV("MCPServer::SendHttpCloseMessage - Sending close request to server: %s at %s", info.name.c_str(),
              info.url.c_str());
  HttpResponse http;
  client.Post(info.url, body, http);
  const int curlCode = client.GetCurlCode();
  if (curlCode != 0) {
    QEL_LOG_WARN("MCPServer::SendHttpCloseMessage - Network error sending close request to %s: %s (curl code: %d)",
                 info.name.c_str(), CurlText(curlCode).c_str(), curlCode);
    return false;
  }
  if (http.statusCode != 200) {
    QEL_LOG_WARN("MCPServer::SendHttpCloseMessage - HTTP error %ld from server %s during shutdown",
                 static_cast<long>(http.statusCode), info.name.c_str());
    return false;
  }
  if (Trim(http.body).empty()) {
    QEL_LOG_WARN("MCPServer::SendHttpCloseMessage - Empty response from server %s during shutdown", info.name.c_str());
    return false;
  }
  JsonValue answer;
  if (!DecodeAnswer(close, http, answer) || answer.HasMember("error")) {
    QEL_LOG_WARN("MCPServer::SendHttpCloseMessage - Invalid or error response from server %s during shutdown",
                 info.name.c_str());
    return false;
  }
  QEL_LOG_DEV("MCPServer::SendHttpCloseMessage - Server %s acknowledged close request successfully",
              info.name.c_str());
  return true;
}

}  // namespace Tessaron::QELDesktopSDK
