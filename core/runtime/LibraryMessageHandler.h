#pragma once

#include <map>
#include <string>

#include "core/runtime/CallbackRecord.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/ReturnCodes.h"

namespace Tessaron::QELDesktopSDK {

// One handled message: name, parsed input, output filled by the handler.
struct InOutArg {
  std::string method;
  JsonValue inParams;
  JsonValue outParams;
};

// The interface of a message-driven library.
class ILibraryExports {
 public:
  virtual int Initialize(int flags) = 0;
  virtual int Finalize(int flags) = 0;
  virtual bool ProcessMessage(const std::string& msg, const std::string& msgData, std::string& reply) = 0;
  virtual ~ILibraryExports() = default;
};

class LibraryMessageHandler : public ILibraryExports {
 public:
  using HandlerMap = std::map<std::string, CallbackRecord>;

  LibraryMessageHandler() = default;
  ~LibraryMessageHandler() override = default;

  int Initialize(int) override { return kRcSuccess; }
  int Finalize(int) override { return kRcSuccess; }
  bool ProcessMessage(const std::string& msg, const std::string& msgData, std::string& reply) override;
  virtual bool CallHandler(const std::string& method, InOutArg& record, int& returnCode);

  // An empty record removes the name. The passed record is reset either way.
  void RegisterHandler(const std::string& name, CallbackRecord& record);
  void RegisterHandler(const std::string& name, CallbackRecord&& record) { RegisterHandler(name, record); }
  static int InvokeHandler(const HandlerMap& map, const std::string& method, void* arg, bool* found);

  bool HasHandler(const std::string& name) const { return handlers_.count(name) != 0; }

 protected:
  HandlerMap handlers_;
};

}  // namespace Tessaron::QELDesktopSDK
