// A scriptable stand-in for one of the kit's sibling libraries. Built with
// QEL_DOUBLE_SUFFIX (QelSDKCore or LumarisCore), it exports the
// four-function interface under that suffix.
//
// Script: the JSON file named by the environment variable
// QEL_DOUBLE_SCRIPT_<suffix>, read at every call:
//   "log":        file that receives one JSON line per event (appended)
//   "initialize": result of Initialize / InitializeEx (default 0)
//   "replies":    message name -> reply: an object (sent as JSON), a text
//                 (sent as it is) or null (no reply buffer)
//   "default":    reply for other messages (default {"_returnCode": 0})
//   "throw":      Initialize, InitializeEx or ProcessMessage throws
// "EventListener" records a subscription ({"eventName", "callback"
// "<target>.<method>", "remove"}); "FireEvent" {"eventName", "data"} calls
// ProcessMessage_<target>(method, data) of every subscriber that is loaded
// in the process and logs its reply.

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#define QEL_STR2(x) #x
#define QEL_STR(x) QEL_STR2(x)
#define QEL_CAT2(a, b) a##b
#define QEL_CAT(a, b) QEL_CAT2(a, b)
#define QEL_DOUBLE_EXPORT(type, name) extern "C" __attribute__((visibility("default"))) type QEL_CAT(name, QEL_DOUBLE_SUFFIX)

using json = nlohmann::json;

namespace {

const char* kSuffix = "_" QEL_STR(QEL_DOUBLE_SUFFIX);

std::mutex& Lock() {
  static std::mutex m;
  return m;
}

std::multimap<std::string, std::string>& Subscriptions() {
  static std::multimap<std::string, std::string> s;
  return s;
}

json Script() {
  std::string var = std::string("QEL_DOUBLE_SCRIPT") + kSuffix;
  const char* path = std::getenv(var.c_str());
  if (!path) return json::object();
  std::ifstream in(path);
  json j = json::parse(in, nullptr, false);
  return j.is_object() ? j : json::object();
}

std::string ThisFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ThisFile), &info) && info.dli_fname) return info.dli_fname;
  return std::string();
}

void Log(const json& script, json entry) {
  if (!script.contains("log") || !script["log"].is_string()) return;
  entry["library"] = ThisFile();
  entry["version"] = QEL_DOUBLE_VERSION;
  std::lock_guard<std::mutex> lock(Lock());
  std::ofstream out(script["log"].get<std::string>(), std::ios::app);
  out << entry.dump() << "\n";
}

char* Copy(const std::string& s) {
  char* r = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(r, s.c_str(), s.size() + 1);
  return r;
}

// The exported function `name` of whichever loaded module has it.
void* FindExport(const std::string& name) {
  if (void* p = dlsym(RTLD_DEFAULT, name.c_str())) return p;
  struct Search {
    std::string name;
    void* found = nullptr;
  } search{name};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        if (!info->dlpi_name || !*info->dlpi_name) return 0;
        void* h = dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD);
        if (!h) return 0;
        s->found = dlsym(h, s->name.c_str());
        dlclose(h);
        return s->found ? 1 : 0;
      },
      &search);
  return search.found;
}

int Fire(const json& script, const std::string& event, const json& data) {
  std::multimap<std::string, std::string> subs;
  {
    std::lock_guard<std::mutex> lock(Lock());
    subs = Subscriptions();
  }
  int called = 0;
  auto range = subs.equal_range(event);
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& cb = it->second;
    size_t dot = cb.find('.');
    if (dot == std::string::npos) continue;
    std::string target = cb.substr(0, dot), method = cb.substr(dot + 1);
    auto pm = reinterpret_cast<char* (*)(const char*, const char*)>(FindExport("ProcessMessage_" + target));
    auto fm = reinterpret_cast<void (*)(char*)>(FindExport("FreeMessage_" + target));
    if (!pm) {
      Log(script, {{"callback", cb}, {"error", "not loaded"}});
      continue;
    }
    char* reply = pm(method.c_str(), data.is_null() ? "" : data.dump().c_str());
    json parsed = reply ? json::parse(reply, nullptr, false) : json();
    if (fm) fm(reply);
    Log(script, {{"callback", cb}, {"data", data}, {"reply", parsed.is_discarded() ? json() : parsed}});
    ++called;
  }
  return called;
}

int InitResult(const char* how, const char* text) {
  json script = Script();
  json entry = {{"init", how}};
  if (text) entry["text"] = text;
  Log(script, entry);
  if (script.value("throw", false)) throw std::runtime_error("initialisation failed");
  return script.value("initialize", 0);
}

}  // namespace

#ifndef QEL_DOUBLE_WITHOUT_INITIALIZE
QEL_DOUBLE_EXPORT(int, Initialize_)() { return InitResult("Initialize", nullptr); }
#endif

#ifdef QEL_DOUBLE_WITH_INITIALIZE_EX
QEL_DOUBLE_EXPORT(int, InitializeEx_)(const char* text) { return InitResult("InitializeEx", text ? text : ""); }
#endif

QEL_DOUBLE_EXPORT(int, Finalize_)() {
  Log(Script(), {{"finalize", true}});
  return 0;
}

#ifndef QEL_DOUBLE_WITHOUT_PROCESS_MESSAGE
QEL_DOUBLE_EXPORT(char*, ProcessMessage_)(const char* msg, const char* msgData) {
  json script = Script();
  std::string name = msg ? msg : "";
  json data = json::parse(msgData ? msgData : "", nullptr, false);
  json entry = {{"message", name}, {"data", data.is_discarded() ? json(msgData ? msgData : "") : data}};
  Log(script, entry);
  if (script.value("throw", false)) throw std::runtime_error("message failed");

  if (name == "EventListener" && data.is_object()) {
    std::string event = data.value("eventName", "");
    std::string callback = data.value("callback", "");
    std::lock_guard<std::mutex> lock(Lock());
    auto range = Subscriptions().equal_range(event);
    for (auto it = range.first; it != range.second;) {
      if (it->second == callback)
        it = Subscriptions().erase(it);
      else
        ++it;
    }
    if (!data.value("remove", false)) Subscriptions().emplace(event, callback);
  }
  if (name == "FireEvent" && data.is_object()) {
    int called = Fire(script, data.value("eventName", ""), data.contains("data") ? data["data"] : json());
    return Copy(json{{"_returnCode", 0}, {"called", called}}.dump());
  }

  json reply = json{{"_returnCode", 0}};
  if (script.contains("default")) reply = script["default"];
  if (script.contains("replies") && script["replies"].is_object() && script["replies"].contains(name))
    reply = script["replies"][name];
  if (reply.is_null()) return nullptr;
  if (reply.is_string()) return Copy(reply.get<std::string>());
  return Copy(reply.dump());
}
#endif

QEL_DOUBLE_EXPORT(void, FreeMessage_)(char* reply) { std::free(reply); }
