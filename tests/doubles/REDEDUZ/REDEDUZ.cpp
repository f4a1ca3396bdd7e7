// A scriptable stand-in for the installer service's client library. Each
// call reads the JSON file named by QEL_REDEDUZ_SCRIPT:
//   "log":          file that receives one JSON line per call (appended)
//   "initialize":   code of Initialize / InitializeNonWEXOSession (0)
//   "session":      the session id it hands out ("session-1"); null: none
//   "initializeGate": a file; the initialisation answers once it exists
//                   (bounded at 60 s), to hold it past a caller's wait
//   "query":        code of QueryLocalMCPServers (0)
//   "response":     its text ("[]"); null: no text
//   "uninitialize": code of Uninitialize (0)
// A session other than the one handed out is refused with code 7.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

using json = nlohmann::json;

#define REDEDUZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_lock;
std::string g_session;  // guarded by g_lock: the open session, "" for none

json Script() {
  const char* path = std::getenv("QEL_REDEDUZ_SCRIPT");
  if (!path) return json::object();
  std::ifstream in(path);
  json j = json::parse(in, nullptr, false);
  return j.is_object() ? j : json::object();
}

void Log(const json& script, const json& entry) {
  if (!script.contains("log") || !script["log"].is_string()) return;
  std::lock_guard<std::mutex> lock(g_lock);
  std::ofstream out(script["log"].get<std::string>(), std::ios::app);
  out << entry.dump() << "\n";
}

char* Copy(const std::string& s) {
  char* r = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(r, s.c_str(), s.size() + 1);
  return r;
}

std::string Text(const char* s) { return s ? s : "<null>"; }

bool IsOpen(const char* session) {
  std::lock_guard<std::mutex> lock(g_lock);
  return session && !g_session.empty() && g_session == session;
}

int Init(const char* how, const char* productLine, const char* release, const char* language, char** sessionId) {
  json script = Script();
  Log(script, {{"call", how}, {"plc", Text(productLine)}, {"release", Text(release)}, {"language", Text(language)}});
  if (script.contains("initializeGate") && script["initializeGate"].is_string()) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(script["initializeGate"].get<std::string>()) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int code = script.value("initialize", 0);
  if (sessionId) *sessionId = nullptr;
  if (code != 0) return code;
  std::string session = "session-1";
  if (script.contains("session")) session = script["session"].is_string() ? script["session"].get<std::string>() : "";
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_session = session;
  }
  if (sessionId && !session.empty()) *sessionId = Copy(session);
  return 0;
}

}  // namespace

#ifndef REDEDUZ_WITHOUT_INITIALIZE
REDEDUZ_EXPORT int Initialize(const char* productLine, const char* release, const char* language, char** sessionId) {
  return Init("Initialize", productLine, release, language, sessionId);
}

REDEDUZ_EXPORT int InitializeNonWEXOSession(const char* productLine, const char* release, const char* language,
                                            char** sessionId) {
  return Init("InitializeNonWEXOSession", productLine, release, language, sessionId);
}
#endif

#ifndef REDEDUZ_WITHOUT_QUERY
REDEDUZ_EXPORT int QueryLocalMCPServers(const char* sessionId, char** response) {
  json script = Script();
  Log(script, {{"call", "QueryLocalMCPServers"}, {"session", Text(sessionId)}});
  if (response) *response = nullptr;
  if (!IsOpen(sessionId)) return 7;
  int code = script.value("query", 0);
  json text = script.contains("response") ? script["response"] : json("[]");
  if (response && text.is_string()) *response = Copy(text.get<std::string>());
  return code;
}
#endif

REDEDUZ_EXPORT void ReleaseMemory(const char* sessionId, char** pointer) {
  Log(Script(), {{"call", "ReleaseMemory"}, {"session", Text(sessionId)}, {"pointer", pointer && *pointer}});
  if (pointer) {
    std::free(*pointer);
    *pointer = nullptr;
  }
}

#ifndef REDEDUZ_WITHOUT_UNINITIALIZE
REDEDUZ_EXPORT int Uninitialize(const char* sessionId) {
  json script = Script();
  Log(script, {{"call", "Uninitialize"}, {"session", Text(sessionId)}});
  if (!IsOpen(sessionId)) return 7;
  int code = script.value("uninitialize", 0);
  if (code == 0) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_session.clear();
  }
  return code;
}
#endif
