// qelhost: a small product that loads the library, sends it messages and
// prints every reply, as a desktop product would.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "qelhost/UiThread.h"

namespace {

using InitFn = int (*)();
using FinalFn = int (*)();
using ProcessFn = char* (*)(const char*, const char*);
using FreeFn = void (*)(char*);

struct Library {
  void* handle = nullptr;
  InitFn initialize = nullptr;
  FinalFn finalize = nullptr;
  ProcessFn process = nullptr;
  FreeFn free = nullptr;
};

struct Step {
  std::string message;
  std::string data;
  bool onUiThread = false;
};

[[noreturn]] void Fail(const std::string& line) {
  std::fprintf(stderr, "qelhost: %s\n", line.c_str());
  std::exit(2);
}

void Usage() {
  std::fprintf(stderr,
               "usage: qelhost [--lib PATH] MESSAGE [JSON]\n"
               "       qelhost [--lib PATH] --script FILE\n"
               "A script is a JSON array of {\"message\": NAME, \"data\": OBJECT} steps.\n"
               "--ui-thread runs a product UI thread (a visible main window pumping messages);\n"
               "the library is initialised on it, steps with \"thread\": \"ui\" run on it and the\n"
               "others on the main thread. \"$MAIN_WINDOW\" in step data is replaced by its handle.\n");
  std::exit(2);
}

std::string DefaultLibraryPath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (auto dir : {exe.parent_path(), exe.parent_path() / "lib", exe.parent_path().parent_path() / "lib"}) {
      auto candidate = dir / QEL_DEFAULT_LIBRARY;
      if (std::filesystem::exists(candidate)) return candidate.string();
    }
  }
  return QEL_DEFAULT_LIBRARY;
}

Library Load(const std::string& path) {
  Library lib;
  lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) Fail("cannot load library " + path + ": " + dlerror());
  auto sym = [&](const char* name) {
    void* p = dlsym(lib.handle, name);
    if (!p) Fail(std::string("library ") + path + " lacks the export " + name);
    return p;
  };
  lib.initialize = reinterpret_cast<InitFn>(sym("Initialize_QelSDKUI"));
  lib.finalize = reinterpret_cast<FinalFn>(sym("Finalize_QelSDKUI"));
  lib.process = reinterpret_cast<ProcessFn>(sym("ProcessMessage_QelSDKUI"));
  lib.free = reinterpret_cast<FreeFn>(sym("FreeMessage_QelSDKUI"));
  return lib;
}

std::vector<Step> ReadScript(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) Fail("cannot read script " + file);
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json script = nlohmann::json::parse(ss.str(), nullptr, false);
  if (script.is_discarded()) Fail("script " + file + " is not valid JSON");
  if (!script.is_array()) Fail("script " + file + " is not a JSON array of steps");
  std::vector<Step> steps;
  for (const auto& s : script) {
    if (!s.is_object() || !s.contains("message") || !s["message"].is_string())
      Fail("script " + file + " has a step without a \"message\" name");
    Step step{s["message"].get<std::string>(), "", false};
    if (s.contains("data")) step.data = s["data"].is_string() ? s["data"].get<std::string>() : s["data"].dump();
    step.onUiThread = s.contains("thread") && s["thread"] == "ui";
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  std::string libPath;
  std::string scriptFile;
  bool uiThread = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--lib" || a == "--script") && i + 1 >= argc) Fail(a + " needs a value");
    if (a == "--lib")
      libPath = argv[++i];
    else if (a == "--script")
      scriptFile = argv[++i];
    else if (a == "--ui-thread")
      uiThread = true;
    else if (a == "-h" || a == "--help")
      Usage();
    else
      positional.push_back(a);
  }
  std::vector<Step> steps;
  if (!scriptFile.empty()) {
    steps = ReadScript(scriptFile);
  } else if (!positional.empty()) {
    steps.push_back({positional[0], positional.size() > 1 ? positional[1] : "", false});
  } else {
    Usage();
  }
  if (libPath.empty()) libPath = DefaultLibraryPath();

  Library lib = Load(libPath);
  qelhost::UiThread ui;
  if (uiThread && !ui.Start(u"qelhost")) Fail("cannot start the UI thread");
  // Run on the UI thread when there is one: the library's first call there
  // fixes which thread is the product's UI thread.
  auto onUi = [&](const std::function<void()>& work) {
    if (uiThread)
      ui.Call(work);
    else
      work();
  };
  int rc = -1;
  onUi([&] { rc = lib.initialize(); });
  std::printf("Initialize_QelSDKUI -> %d\n", rc);
  for (Step step : steps) {
    for (size_t pos; (pos = step.data.find("$MAIN_WINDOW")) != std::string::npos;)
      step.data.replace(pos, 12, std::to_string(ui.MainWindow()));
    std::printf("> %s%s %s\n", step.onUiThread && uiThread ? "[ui] " : "", step.message.c_str(), step.data.c_str());
    char* reply = nullptr;
    auto send = [&] { reply = lib.process(step.message.c_str(), step.data.c_str()); };
    if (step.onUiThread)
      onUi(send);
    else
      send();
    std::printf("%s\n", reply ? reply : "(null)");
    lib.free(reply);
  }
  std::fflush(stdout);
  onUi([&] { rc = lib.finalize(); });
  std::printf("Finalize_QelSDKUI -> %d\n", rc);
  ui.Stop();
  return 0;
}
