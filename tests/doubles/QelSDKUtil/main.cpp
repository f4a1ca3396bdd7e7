// Test double of the kit's helper executable.
//
// Command line: command=METHOD in=PATH out=PATH [logId=TEXT], one argument
// each. The environment variable QEL_HELPER_SCRIPT names a JSON file:
//   {"record": PATH,              each call appends one JSON line here:
//                                 {"argv": [...], "input": ..., "inMode": "600",
//                                  "outMode": "600", "outSize": N (-1: none)}
//    METHOD: STEP or [STEP, ...]} the n-th call of any method uses element n
// A STEP may hold:
//   "delayMs": N        sleep first (past a caller's time-out)
//   "crash": true       abort without output
//   "reply": {...}      written as the output file
//   "tokenExp": N       adds "access_token": a JWT whose payload has "exp": N
//   "tokenPayload": S   ... or whose payload part is S as given
//   "tokenSig": S       the JWT's signature part ("sig" by default)
//   "replyText": S      written as the output file as it is
//   "hugeBytes": N      an output file of N bytes of JSON white space and {}
//   "noOutput": true    no output file
//   "hangAfterOutput": true  write the output, then never exit
//   "exit": N           the exit code (0 by default)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string B64Url(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : in) {
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(t[(v >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(t[(v << (6 - bits)) & 63]);
  return out;
}

int CountLines(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  int n = 0;
  while (std::getline(f, line)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command, in, out;
  json args = json::array();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args.push_back(a);
    if (a.rfind("command=", 0) == 0) command = a.substr(8);
    else if (a.rfind("in=", 0) == 0) in = a.substr(3);
    else if (a.rfind("out=", 0) == 0) out = a.substr(4);
  }
  json script = json::object();
  if (const char* path = std::getenv("QEL_HELPER_SCRIPT")) script = json::parse(ReadAll(path), nullptr, false);
  if (!script.is_object()) return 90;

  json record;
  record["argv"] = args;
  record["input"] = json::parse(ReadAll(in), nullptr, false);
  if (record["input"].is_discarded()) record["input"] = nullptr;
  struct stat st {};
  char mode[8] = "";
  if (::stat(in.c_str(), &st) == 0) std::snprintf(mode, sizeof(mode), "%o", st.st_mode & 0777);
  record["inMode"] = mode;
  struct stat ost {};
  char outMode[8] = "";
  if (::stat(out.c_str(), &ost) == 0) std::snprintf(outMode, sizeof(outMode), "%o", ost.st_mode & 0777);
  record["outMode"] = outMode;
  record["outSize"] = ::stat(out.c_str(), &ost) == 0 ? static_cast<long long>(ost.st_size) : -1;
  struct stat dst {};
  char dirMode[8] = "";
  const std::string dir = in.substr(0, in.find_last_of('/'));
  if (::stat(dir.c_str(), &dst) == 0) std::snprintf(dirMode, sizeof(dirMode), "%o", dst.st_mode & 0777);
  record["dirMode"] = dirMode;
  int index = 0;
  if (script.contains("record")) {
    std::string rec = script["record"];
    index = CountLines(rec);
    std::ofstream(rec, std::ios::app) << record.dump() << "\n";
  }

  json step = script.value(command, json::object());
  if (step.is_array()) step = step.empty() ? json::object() : step[std::min<size_t>(index, step.size() - 1)];
  if (step.contains("delayMs")) std::this_thread::sleep_for(std::chrono::milliseconds(step["delayMs"].get<int>()));
  if (step.value("crash", false)) std::abort();
  if (!step.value("noOutput", false)) {
    std::string text;
    if (step.contains("replyText")) {
      text = step["replyText"];
    } else if (step.contains("hugeBytes")) {
      text = "{" + std::string(step["hugeBytes"].get<size_t>(), ' ') + "}";
    } else {
      json reply = step.value("reply", json::object());
      if (step.contains("tokenExp") || step.contains("tokenPayload")) {
        std::string payload = step.contains("tokenPayload")
                                  ? step["tokenPayload"].get<std::string>()
                                  : B64Url(json{{"exp", step["tokenExp"]}, {"sub", "user-1"}}.dump());
        reply["access_token"] =
            B64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + payload + "." + step.value("tokenSig", "sig");
      }
      text = reply.dump();
    }
    std::ofstream(out, std::ios::binary) << text;
  }
  if (step.value("hangAfterOutput", false))
    for (;;) pause();
  return step.value("exit", 0);
}
