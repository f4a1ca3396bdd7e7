/*
 * Answers proxy lookups with one canned answer that a test sets beforehand, and records what was
 * asked. Setter, lookup, getters and reset share the globals below under one mutex. Set the answer
 * before the lookup, then read the count, URL and flag.
 */
#include "VornProxyManager.h"

#include <mutex>
#include <optional>
#include <string>

namespace {

struct Answer {
  // Nonzero by default, so until an answer is set a lookup returns 1 and leaves the result
  // untouched.
  int code = 1;
  std::optional<std::string> server, port, user, password;
  std::uint32_t scheme = 0;
};

std::mutex g_lock;
Answer g_answer;
int g_calls = 0;
std::string g_lastUrl;
// The request's flag is 0 to 255, so -1 can only mean no lookup yet or a null request.
int g_lastFlag = -1;

std::optional<std::string> Opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }
// The pointer lasts only until the next set or reset replaces the stored text.
const char* Ptr(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

}  // namespace

extern "C" {

#ifndef VORN_WITHOUT_LOOKUP
int vornGetProxyInfo(const VornProxyRequest* request, VornProxyResult* result) {
  std::lock_guard<std::mutex> lock(g_lock);
  ++g_calls;
  g_lastUrl = request && request->url ? request->url : "";
  g_lastFlag = request ? request->flag : -1;
  if (g_answer.code == 0 && result) {
    // The texts stay owned here, as the real library keeps its own.
    result->server = Ptr(g_answer.server);
    result->port = Ptr(g_answer.port);
    result->user = Ptr(g_answer.user);
    result->password = Ptr(g_answer.password);
    result->authScheme = g_answer.scheme;
  }
  return g_answer.code;
}
#endif

void vornTestSetAnswer(int code, const char* server, const char* port, const char* user, const char* password,
                       std::uint32_t authScheme) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_answer = Answer{code, Opt(server), Opt(port), Opt(user), Opt(password), authScheme};
}

int vornTestCallCount() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_calls;
}

const char* vornTestLastUrl() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_lastUrl.c_str();
}

int vornTestLastFlag() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_lastFlag;
}

void vornTestReset() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_answer = Answer{};
  g_calls = 0;
  g_lastUrl.clear();
  g_lastFlag = -1;
}
}
