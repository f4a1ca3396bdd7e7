/*
 * Routes a named message to the callback registered under that name and turns the outcome into a
 * JSON reply. ProcessMessage parses the input, CallHandler and InvokeHandler find and run the
 * callback, and the result code goes into the reply last.
 */
#include "core/runtime/LibraryMessageHandler.h"

#include <exception>

#include "core/runtime/Logger.h"

namespace Tessaron::QELDesktopSDK {

void LibraryMessageHandler::RegisterHandler(const std::string& name, CallbackRecord& record) {
  struct ResetOnExit {
    // Runs after the branch below, so the map gets its entry before the caller's record is
    // cleared.
    CallbackRecord& r;
    ~ResetOnExit() { r.Reset(); }
  } resetter{record};
  if (record.IsSet())
    handlers_[name] = record;
  else
    handlers_.erase(name);
}

int LibraryMessageHandler::InvokeHandler(const HandlerMap& map, const std::string& method, void* arg, bool* found) {
  bool local = false;
  bool& f = found ? *found : local;
  f = false;
  auto it = map.find(method);
  // A miss returns the success code too; the flag alone tells it from a handler that returned 0.
  if (it == map.end()) return kRcSuccess;
  f = true;
  return it->second.Invoke(arg);
}

bool LibraryMessageHandler::CallHandler(const std::string& method, InOutArg& record, int& returnCode) {
  bool found = false;
  returnCode = InvokeHandler(handlers_, method, &record, &found);
  if (!found) returnCode = kRcNoHandler;
  return found;
}

bool LibraryMessageHandler::ProcessMessage(const std::string& msg, const std::string& msgData, std::string& reply) {
  InOutArg record;
  record.method = msg;
  record.inParams.Parse(std::string_view(msgData));
  int returnCode = kRcNotSet;
  // Stays true when the handler throws, since the assignment is then skipped.
  bool found = true;
  try {
    found = CallHandler(record.method, record, returnCode);
  } catch (const std::exception& e) {
    QEL_LOG_ERROR("LibraryMessageHandler::ProcessMessage: handler for %s failed: %s", msg.c_str(), e.what());
    returnCode = kRcNotSet;
  } catch (...) {
    QEL_LOG_ERROR("LibraryMessageHandler::ProcessMessage: handler for %s failed", msg.c_str());
    returnCode = kRcNotSet;
  }
  record.outParams["_returnCode"] = JsonValue(returnCode);
  reply = record.outParams.ToStdString(true);
  return found;
}

}  // namespace Tessaron::QELDesktopSDK
