// qelhost: a small product that loads the library, sends it messages and
// prints every reply, as a desktop product would.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/webview2/testsupport_webview2.h"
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
  // Takes effect only with --ui-thread; otherwise the step runs on the main thread like the
  // others.
  bool onUiThread = false;
  // From this step on, the text the host answers "HandleMessageFromUI" with.
  std::string hostReply;
  // After the step, wait (bounded) until this many callbacks have arrived.
  int waitForCallbacks = 0;
  // From this step on, a "HandleMessageFromUI" callback whose "_msg" is
  // screenshotMsg first saves a PNG of the newest web page to screenshotFile.
  std::string screenshotMsg;
  std::string screenshotFile;
};

// The host's callback: the library calls it from its own threads.
struct HostCallbackState {
  // Guards the fields below and also keeps each group of printed lines whole, since callbacks
  // print from the library's threads while main prints its own.
  std::mutex m;
  std::condition_variable cv;
  // Counts callbacks over the whole run and is never reset. If earlier steps brought two, a step
  // that needs one more has to wait for 3.
  int received = 0;
  std::string handleReply = "{\"_returnCode\": 0}";
  std::string screenshotMsg;
  std::string screenshotFile;
};

HostCallbackState g_callback;

// Saves what the dialog shows when the page sends the named message.
void MaybeScreenshot(const char* msg, const char* msgData) {
  std::string name, file;
  {
    // The names are copied out so that the capture, which can take time, runs without the lock.
    std::lock_guard<std::mutex> lk(g_callback.m);
    name = g_callback.screenshotMsg;
    file = g_callback.screenshotFile;
  }
  if (name.empty() || std::strcmp(msg ? msg : "", "HandleMessageFromUI") != 0) return;
  // Parsing without exceptions turns bad or missing text into a discarded value, which the object
  // check below rejects.
  nlohmann::json data = nlohmann::json::parse(msgData ? msgData : "", nullptr, false);
  if (!data.is_object() || data.value("_msg", "") != name) return;
  const std::string path = std::filesystem::absolute(file).string();
  if (qeltest::platform::CaptureNewestViewPng(path))
    std::printf("* screenshot of the dialog saved to %s\n", path.c_str());
  else
    std::printf("* no screenshot of the dialog could be taken\n");
}

char* HostProcessMessage(const char* msg, const char* msgData) {
  // This comes before the lock below because it takes the same non-recursive mutex itself. The
  // page is therefore captured before the host answers.
  MaybeScreenshot(msg, msgData);
  std::string reply;
  {
    std::lock_guard<std::mutex> lk(g_callback.m);
    reply = std::strcmp(msg ? msg : "", "HandleMessageFromUI") == 0 ? g_callback.handleReply
                                                                   : std::string("{\"_returnCode\": 0}");
    std::printf("< callback %s %s\n", msg ? msg : "", msgData ? msgData : "");
    std::printf("< answer %s\n", reply.c_str());
    std::fflush(stdout);
    // The count rises before the answer is returned, so a waiting main thread may go on while the
    // library has yet to read the reply.
    ++g_callback.received;
  }
  g_callback.cv.notify_all();
  // The reply goes out in malloc memory because the library gives it back through HostFreeMessage,
  // which calls free. The extra byte carries the terminator: the default answer has 18 characters
  // and takes 19 bytes.
  char* buffer = static_cast<char*>(std::malloc(reply.size() + 1));
  if (buffer) std::memcpy(buffer, reply.c_str(), reply.size() + 1);
  return buffer;
}

void HostFreeMessage(char* reply) { std::free(reply); }

std::string PointerText(void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

// A "CallbackRegister" step that names a callback but no functions gets
// this host's own functions, written as pointer text as a product does.
void FillCallbackPointers(Step& step) {
  if (step.message != "CallbackRegister") return;
  nlohmann::json data = nlohmann::json::parse(step.data, nullptr, false);
  // A step that already carries "ProcessMessage" is left as written, so a script can supply its
  // own pointers.
  if (!data.is_object() || !data.contains("callback") || data.contains("ProcessMessage")) return;
  data["ProcessMessage"] = PointerText(reinterpret_cast<void*>(&HostProcessMessage));
  data["FreeMessage"] = PointerText(reinterpret_cast<void*>(&HostFreeMessage));
  step.data = data.dump();
}

bool WaitForCallbacks(int count) {
  std::unique_lock<std::mutex> lk(g_callback.m);
  // The count is tested before sleeping, so callbacks that arrived during the step itself are not
  // missed. After ten seconds without enough of them the result is false.
  return g_callback.cv.wait_for(lk, std::chrono::seconds(10), [&] { return g_callback.received >= count; });
}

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
               "others on the main thread. \"$MAIN_WINDOW\" in step data is replaced by its handle,\n"
               "\"$SCRIPT_DIR\" by the script's folder.\n"
               "A \"CallbackRegister\" step with only a \"callback\" name registers this host's callback;\n"
               "a step's \"hostReply\" object is the host's answer to \"HandleMessageFromUI\" from then on,\n"
               "and \"waitForCallbacks\": N waits until N callbacks in all have arrived.\n"
               "\"screenshotOn\": {\"msg\": M, \"file\": F} saves a PNG of the newest page to F when a\n"
               "\"HandleMessageFromUI\" callback for M arrives.\n");
  std::exit(2);
}

// Tries the program's own folder, then "lib" inside it, then "lib" beside it. For
// /opt/q/bin/qelhost these are /opt/q/bin, /opt/q/bin/lib and /opt/q/lib. If none has the library,
// the default name goes to dlopen as it stands.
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
  // RTLD_NOW resolves the library's function references here, so a missing one is reported as a
  // load failure and not in the middle of a step. RTLD_LOCAL keeps its symbols from satisfying
  // libraries loaded later.
  lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) Fail("cannot load library " + path + ": " + dlerror());
  // Fail does not return, so each pointer stored below is non-null.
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

// Checks and converts the whole script before main loads the library, so a malformed step ends the
// program with status 2 before any message is sent.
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
    // A string is sent exactly as written, which lets a script send text that is not JSON. Other
    // values are serialised again in compact form, so {"a": 1} is sent as {"a":1}, and a missing
    // "data" gives empty text.
    if (s.contains("data")) step.data = s["data"].is_string() ? s["data"].get<std::string>() : s["data"].dump();
    step.onUiThread = s.contains("thread") && s["thread"] == "ui";
    if (s.contains("hostReply"))
      step.hostReply = s["hostReply"].is_string() ? s["hostReply"].get<std::string>() : s["hostReply"].dump();
    if (s.contains("screenshotOn") && s["screenshotOn"].is_object()) {
      step.screenshotMsg = s["screenshotOn"].value("msg", "");
      step.screenshotFile = s["screenshotOn"].value("file", "");
    }
    if (s.contains("waitForCallbacks") && s["waitForCallbacks"].is_number_integer())
      step.waitForCallbacks = s["waitForCallbacks"].get<int>();
    // Runs last because it rewrites the data set above. Messages given on the command line do not
    // pass through here, so they must bring their own pointers.
    FillCallbackPointers(step);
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
    // Checked before the branches below step past the option to read its value.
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
    // A script wins over a message on the command line, whose words are then ignored.
    steps = ReadScript(scriptFile);
  } else if (!positional.empty()) {
    // The second word is the data, empty when left out; further words have no effect.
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
  // Each step is a copy, so filling in the placeholders leaves the list unchanged.
  for (Step step : steps) {
    // The 12 is the length of "$MAIN_WINDOW", as 11 is that of "$SCRIPT_DIR" below. Without a UI
    // thread the handle is 0 and the text becomes "0".
    for (size_t pos; (pos = step.data.find("$MAIN_WINDOW")) != std::string::npos;)
      step.data.replace(pos, 12, std::to_string(ui.MainWindow()));
    const std::string scriptDir =
        scriptFile.empty() ? std::string() : std::filesystem::absolute(scriptFile).parent_path().string();
    for (size_t pos; (pos = step.data.find("$SCRIPT_DIR")) != std::string::npos;) step.data.replace(pos, 11, scriptDir);
    // The screenshot request and host reply are stored before the message is sent, so callbacks
    // raised during this step already use them. A step that sets neither keeps the earlier values.
    if (!step.screenshotMsg.empty()) {
      std::lock_guard<std::mutex> lk(g_callback.m);
      g_callback.screenshotMsg = step.screenshotMsg;
      g_callback.screenshotFile = step.screenshotFile;
    }
    if (!step.hostReply.empty()) {
      std::lock_guard<std::mutex> lk(g_callback.m);
      g_callback.handleReply = step.hostReply;
    }
    {
      // The lock covers only the printing. Held across the library call, it would block a callback
      // that needs the same mutex, and the call could wait on that callback for ever.
      std::lock_guard<std::mutex> lk(g_callback.m);
      std::printf("> %s%s %s\n", step.onUiThread && uiThread ? "[ui] " : "", step.message.c_str(),
                  step.data.c_str());
      std::fflush(stdout);
    }
    char* reply = nullptr;
    auto send = [&] { reply = lib.process(step.message.c_str(), step.data.c_str()); };
    if (step.onUiThread)
      onUi(send);
    else
      send();
    {
      std::lock_guard<std::mutex> lk(g_callback.m);
      std::printf("%s\n", reply ? reply : "(null)");
      std::fflush(stdout);
    }
    // The reply is the library's memory, so it goes back through the library's own function, and
    // only after it has been printed.
    lib.free(reply);
    // Too few callbacks give a warning only; the remaining steps still run.
    if (step.waitForCallbacks > 0 && !WaitForCallbacks(step.waitForCallbacks))
      std::fprintf(stderr, "qelhost: fewer than %d callbacks arrived\n", step.waitForCallbacks);
  }
  std::fflush(stdout);
  // Finalising has to come before Stop, because Call does nothing once the UI thread is gone.
  onUi([&] { rc = lib.finalize(); });
  std::printf("Finalize_QelSDKUI -> %d\n", rc);
  ui.Stop();
  return 0;
}
