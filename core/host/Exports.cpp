#include "core/host/Exports.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "core/host/QelSDKUIMessageHandler.h"
#include "core/host/QelUITaskHandler.h"
#include "core/host/UiEntryPoints.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"
#include "core/runtime/ResourceLoader.h"
#include "platform/win32/win32.h"

using namespace Tessaron::QELDesktopSDK;

namespace {

std::atomic<HINSTANCE> g_moduleInstance{nullptr};

// The reply a caller gets when a handler failed with an exception.
constexpr const char* kFailedReply = "{\n    \"_returnCode\": -1\n}";

char* CopyReply(const std::string& text) {
  char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  if (!buffer) return nullptr;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return buffer;
}

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
    case DLL_THREAD_ATTACH:
      g_moduleInstance.store(instance);
      ResourceModule(instance, true);
      break;
    case DLL_PROCESS_DETACH:
      Finalize_QelSDKUI();
      break;
    default:
      break;
  }
  return TRUE;
}

}  // namespace

QEL_DLL_ENTRY(DllMain)

namespace Tessaron::QELDesktopSDK {
HINSTANCE__* GetModuleInstance() { return g_moduleInstance.load(); }
}  // namespace Tessaron::QELDesktopSDK

QEL_EXPORT int Initialize_QelSDKUI() {
  try {
    QEL_LOG_DEV("Initialize_QelSDKUI called");
    QelSDKUIMessageHandler* handler = QelSDKUIMessageHandler::GetInstance(kGetOrCreate);
    if (!handler) return -1;
    return handler->Initialize(0);
  } catch (const std::exception& e) {
    QEL_LOG_IF_EXISTS(kLogError, "Initialize_QelSDKUI: exception: %s", e.what());
  } catch (...) {
    QEL_LOG_IF_EXISTS(kLogError, "Initialize_QelSDKUI: unknown exception");
  }
  return -1;
}

QEL_EXPORT int Finalize_QelSDKUI() {
  int result = 0;
  try {
    QEL_LOG_IF_EXISTS(kLogInfo, "Finalize_QelSDKUI called");
    if (QelSDKUIMessageHandler* handler = QelSDKUIMessageHandler::GetInstance(kGetOnly))
      result = handler->Finalize(0);
    // The worker goes first: a task still running must not meet a destroyed
    // service, nor create one anew while the registry is torn down.
    if (QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOnly)) {
      tasks->ShutdownWorker();
      tasks->JoinWorkers();
    }
    // Tool servers stop while the services they use (processes, timers,
    // the HTTP client) still exist, not in the order of the registry.
    if (IToolServerBroker* broker = GetToolServerBroker()) broker->Shutdown();
  } catch (...) {
    QEL_LOG_IF_EXISTS(kLogError, "Finalize_QelSDKUI: exception while finalising the handler");
  }
  try {
    SingletonManager::Instance(kDestroy);
  } catch (...) {
    // Nothing can be logged here any more: the logger is gone.
  }
  return result;
}

QEL_EXPORT char* ProcessMessage_QelSDKUI(const char* msg, const char* msgData) {
  try {
    if (Logger* log = Logger::GetInstance(kGetOrCreate); log && log->IsLevelEnabled(kLogDev)) {
      log->Log(kLogDev, "ProcessMessage_QelSDKUI: msg: '%s' msgData: %s", msg ? msg : "",
               RedactJsonText(msgData ? msgData : "").c_str());
    }
    if (msg == nullptr) return nullptr;
    QelSDKUIMessageHandler* handler = QelSDKUIMessageHandler::GetInstance(kGetOrCreate);
    if (!handler) return nullptr;
    std::string reply;
    bool found = handler->ProcessMessage(msg, msgData ? msgData : "", reply);
    if (!found) QEL_LOG_WARN("No message handler for %s\n", msg);
    if (reply.empty()) return nullptr;
    char* buffer = CopyReply(reply);
    if (Logger* log = Logger::GetInstance(kGetOnly); log && log->IsLevelEnabled(kLogDev))
      log->Log(kLogDev, "ProcessMessage_QelSDKUI msg: '%s' result: %s", msg, RedactJsonText(reply).c_str());
    return buffer;
  } catch (const std::exception& e) {
    QEL_LOG_IF_EXISTS(kLogError, "ProcessMessage_QelSDKUI: msg: '%s' failed: %s", msg ? msg : "", e.what());
  } catch (...) {
    QEL_LOG_IF_EXISTS(kLogError, "ProcessMessage_QelSDKUI: msg: '%s' failed with an unknown exception",
                      msg ? msg : "");
  }
  return msg ? CopyReply(kFailedReply) : nullptr;
}

QEL_EXPORT void FreeMessage_QelSDKUI(char* reply) {
  if (reply) std::free(reply);
}
