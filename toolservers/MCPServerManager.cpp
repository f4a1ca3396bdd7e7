/*
 * Routes tool requests to registered servers, starts their processes on demand and stops them when
 * idle or at shutdown. The broker passes host tasks to one manager, which looks the server up,
 * refreshes its status, launches it if needed and sends the request, or hands it to the host for a
 * custom server. A cancel runs beside the execute it concerns: atomics tie it to that execute's
 * sequence number. registryLock_ is exclusive for registration, launch and shutdown and shared for
 * cancel delivery; it is not recursive, so the launch and shutdown methods must be entered without
 * it.
 */
#include "toolservers/MCPServerManager.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/host/QelSDKUIMessageHandler.h"
#include "core/host/QelUITaskHandler.h"
#include "core/host/ServiceSlot.h"
#include "core/host/ToolServerBroker.h"
#include "core/net/CurlHttpClient.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/Logger.h"
#include "core/runtime/ModuleGlobals.h"
#include "core/runtime/SystemUtils.h"
#include "core/runtime/TimerManager.h"
#include "panels/AssistantSeams.h"
#include "toolservers/DependencyContainer.h"
#include "toolservers/MCPAnalyticsTracker.h"
#include "toolservers/MCPClientUtil.h"
#include "toolservers/NetworkUtil.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// JSON values logged in this code go through the host handler's LogSafeText first; keep to that
// when adding log lines.
std::string LogText(const JsonValue& v) { return QelSDKUIMessageHandler::LogSafeText(v); }

// Turns a method into the dotted form used for analytics: tools/call becomes tools.call.
std::string ApiNameOf(const JsonValue& request) {
  std::string method = request.Get("method").AsStdString();
  std::replace(method.begin(), method.end(), '/', '.');
  return method;
}

// Gives a list that may stay empty, such as received_keys, its array type from the start.
JsonValue EmptyArray() {
  JsonValue a;
  a.Parse(std::string_view("[]"));
  return a;
}

// The key is a parameter because the updating case reports under status, while the others use
// error_type.
JsonValue ErrorData(const std::string& name, const char* key, const char* type, const char* hint) {
  JsonValue data;
  data["server_name"] = name;
  data[key] = type;
  data["hint"] = hint;
  return data;
}

JsonValue CancelledResult() {
  JsonValue error;
  error["return_code"] = kRcRequestCancelled;
  error["message"] = "Request cancelled";
  JsonValue result;
  result["error"] = std::move(error);
  return result;
}

// The default seam goes to the host handler's assistant-panel object.
constinit ServiceSlot<IAssistantSeam, IAssistantSeam> g_seam;

// The broker as the host and task entry points reach it.
class Broker : public IToolServerBroker {
 public:
  int MCPServers(JsonValue& out) override { return Manager()->MCPServers(out); }
  // Passing no options makes this an execute of its own, with a sequence number; only MCPCancel
  // passes options that mark a delivery.
  int MCPExecute(const JsonValue& args, JsonValue& out) override { return Manager()->MCPExecute(args, out, nullptr); }
  int MCPCancel(const JsonValue& args, JsonValue& out) override { return Manager()->MCPCancel(args, out); }
  int MCPToken(const JsonValue& args, JsonValue& out) override { return MCPServerManager::MCPToken(args, out); }
  int OnUserUpdated() override {
    Manager();  // the task creates the manager
    return MCPServerManager::OnUserUpdated();
  }
  int PushDiscoveryFromProduct(const JsonValue& task, JsonValue& out) override {
    return Manager()->PushDiscoveryFromProduct(task, out);
  }
  void Shutdown() override {
    // Looks up without creating, so a teardown in which no task ever ran does not build a manager
    // just to stop it.
    if (MCPServerManager* m = MCPServerManager::GetInstance(kGetOnly)) m->Shutdown();
  }

 private:
  static MCPServerManager* Manager() { return MCPServerManager::GetInstance(); }
};

// Static slots only: nothing runs until a task asks. Never destroyed, so a
// finalisation at exit still finds them whole.
const bool g_brokerInstalled = (RegisterToolServerBroker(&ModuleGlobal(new Broker())), true);

// Told by the assistant panel when it was created (its creating thread).
class PanelListener : public IAssistantPanelListener {
 public:
  int OnPanelCreated(const JsonValue& panelArgs) override { return MCPServerManager::OnPanelCreated(panelArgs); }
};

// The comma expression exists to run the registration during static initialisation; the value true
// is only there to initialise the constant.
const bool g_listenerInstalled = (SetAssistantPanelListener(&ModuleGlobal(new PanelListener())), true);

}  // namespace

// ------------------------------------------------------------------ seam

bool IAssistantSeam::AddExternalHandler(const std::string& panelId, const std::string& name,
                                        const CallbackRecord& handler) {
  return AddAssistantExternalHandler(panelId, name, handler);
}

int IAssistantSeam::SendMessageToAssistant(const char* kind, const JsonValue& message) {
  // The full qualification is needed: an unqualified call would find this member function first
  // and recurse without end.
  return ::Tessaron::QELDesktopSDK::SendMessageToAssistant(kind, message);
}

IAssistantSeam& GetAssistantSeam() { return g_seam.Get(); }
IAssistantSeam* InstallAssistantSeam(IAssistantSeam* seam) { return g_seam.Install(seam); }

// ------------------------------------------------------------------ life

MCPServerManager* MCPServerManager::GetInstance(int mode) {
  // With kGetOnly the answer can be null, and the teardown and timer paths test for that. The task
  // paths use the default mode, which creates the manager.
  return GetSingleton<MCPServerManager>(mode, "MCPServerManager", 40);
}

MCPServerManager::MCPServerManager() {
  QEL_LOG_DEV("MCPServerManager::MCPServerManager - Initialized with deferred product info");
  StartPeriodicIdleCheck();
}

MCPServerManager::~MCPServerManager() = default;

void MCPServerManager::Shutdown() {
  if (shutDown_.exchange(true)) return;  // finalisation stopped them already
  // The timer goes first, so that it starts no further idle check while the servers are being
  // stopped.
  StopPeriodicIdleCheck();
  ShutdownAllServers();
}

std::int64_t MCPServerManager::Now() const {
  // A clock put into clock_ replaces the system time for both request stamps and idle checks, so
  // it has to count milliseconds too.
  return clock_ ? clock_() : GetTimeNow(TimeUnit::Milliseconds);
}

// ------------------------------------------------------------------ registry access

const MCPServer* MCPServerManager::GetServer(const std::string& name) const { return registry.GetServer(name); }
MCPServer* MCPServerManager::GetServer(const std::string& name) { return registry.GetServer(name); }

const MCPServerInfo* MCPServerManager::GetServerInfo(const std::string& name) const {
  const MCPServer* s = GetServer(name);
  // Null for an unknown name. Otherwise the pointer leads into the server's own record and is good
  // only while that server stays registered.
  return s ? &s->GetInfo() : nullptr;
}

void MCPServerManager::ForEachServer(const std::function<void(const std::string&, MCPServer*)>& visit) {
  registry.ForEachServer(visit);
}

bool MCPServerManager::IsServerCompliantForLaunch(const std::string& name) {
  return registry.IsServerCompliantForLaunch(name);
}

// Once both values are set, RefreshServers no longer asks the host for them. If either is empty it
// asks again and overwrites both.
void MCPServerManager::SetProductInfo(const std::string& line, const std::string& release) {
  productLineName = line;
  productReleaseId = release;
}

// ------------------------------------------------------------------ discovery

int MCPServerManager::RefreshServers(JsonValue& reply) {
  QEL_LOG_DEV("MCPServerManager::RefreshServers - Start");
  if (productLineName.empty() || productReleaseId.empty()) {
    QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOnly);
    JsonValue params, info;
    const int code = tasks ? tasks->HandleMessage("productinfo", params, info, false) : kRcNotReachable;
    if (code != kRcSuccess) {
      QEL_LOG_WARN("MCPServerManager::RefreshServers - Failed to get product info, using defaults");
      // The defaults are stored in the members, so later refreshes use them as well and do not ask
      // the host again.
      productLineName = "QEL-SDK";
      productReleaseId = "2026";
    } else {
      // A member that is not text becomes an empty string, which makes the next refresh ask again.
      productReleaseId = info.Get("product_release_id").IsString() ? info.Get("product_release_id").TextRef() : "";
      productLineName = info.Get("product_line_name").IsString() ? info.Get("product_line_name").TextRef() : "";
      QEL_LOG_DEV("MCPServerManager::RefreshServers - Retrieved product info: %s %s", productLineName.c_str(),
                  productReleaseId.c_str());
    }
  }
  JsonValue merged;
  // Discovery collects into merged before the lock is taken, so cancel deliveries are held up only
  // while the result is being registered.
  const int discovery = registry.DiscoverAllServers(productLineName, productReleaseId, merged);
  if (discovery != 0) {
    QEL_LOG_ERROR("MCPServerManager::RefreshServers - Discovery failed, keeping existing servers running");
    // Nothing was registered at this point, so the reply lists the servers known before, next to
    // the error code.
    reply = JsonValue();
    registry.GetCompleteServerList(reply);
    return discovery;
  }
  int code;
  {
    std::unique_lock<std::shared_mutex> lock(registryLock_);
    code = registry.RegisterAndUpdateServers(merged);
  }
  if (code != 0)
    QEL_LOG_ERROR("MCPServerManager::RefreshServers - Update/Register failed, keeping existing servers running");
  // The list is filled in after a failed registration too: the caller gets the code and the
  // present state together.
  reply = JsonValue();
  registry.GetCompleteServerList(reply);
  QEL_LOG_DEV("MCPServerManager::RefreshServers - End");
  return code;
}

int MCPServerManager::MCPServers(JsonValue& reply) {
  const int code = RefreshServers(reply);
  RegisterProductMessageHandler(reply);
  // The code is already the function's result, so the reply keeps only the list.
  reply.RemoveMember("_returnCode");
  return code;
}

void MCPServerManager::RegisterProductMessageHandler(const JsonValue& list) {
  bool custom = false;
  for (const std::string& name : list.Get("mcpServers").MemberNames()) {
    const MCPServer* s = registry.GetServer(name);
    if (s && s->IsCustom()) {
      custom = true;
      break;
    }
  }
  // The host is told only about a change: when a first custom server appears or the last one is
  // gone. A refresh that leaves this as it was causes no call.
  if (custom == customServerListenerRegistered) return;
  customServerListenerRegistered = custom;
  QEL_LOG_DEBUG("MCPServerManager::RegisterProductMessageHandler - %sRegistering message handler for custom servers.",
                custom ? "" : "Un-");
  if (QelSDKUIMessageHandler* host = QelSDKUIMessageHandler::GetInstance(kGetOnly))
    host->RegisterEventListener(custom, "LumarisCore.HandleProductMessage");
}

int MCPServerManager::PushDiscoveryFromProduct(const JsonValue& message, JsonValue& reply) {
  MCPAnalyticsTracker tracker(&message);
  tracker.SetActionApiName("MCP.UpdateMCPServer", message.Get("_action").AsStdString());
  // Only a message without a server list is turned away with kRcNoHandler. If the registry fails
  // to process a list, that is tracked and logged, but the resulting list is still sent to the
  // assistant and the call returns success.
  if (!message.AsBool() || !message.HasMember("mcpServers")) {
    QEL_LOG_DEV("MCPServerManager::PushDiscoveryFromProduct - Invalid mcpServers message %s",
                LogText(message).c_str());
    tracker.AddInvalidParams();
    return kRcNoHandler;
  }
  QEL_LOG_DEV("MCPServerManager::PushDiscoveryFromProduct - Successfully received 'mcpServers' from product");
  bool ok;
  {
    std::unique_lock<std::shared_mutex> lock(registryLock_);
    ok = registry.PushDiscoveryFromProduct(message, reply);
  }
  if (!ok) tracker.AddFailure(nullptr);
  QEL_LOG_DEV("MCPServerManager::PushDiscoveryFromProduct - %s processed servers from product. Final server list: %s",
              ok ? "Successfully" : "Unsuccessfully", LogText(reply).c_str());
  RegisterProductMessageHandler(reply);
  GetAssistantSeam().SendMessageToAssistant("mcpServers", reply);
  return kRcSuccess;
}

// ------------------------------------------------------------------ execute

int MCPServerManager::MCPExecute(const JsonValue& args, JsonValue& reply, const MCPSendOptions* options) {
  QEL_LOG_DEBUG("MCPServerManager::MCPExecute - Execute MCP command: %s", LogText(args).c_str());
  reply = JsonValue();
  reply.SetEmptyObject();
  const JsonValue& servers = args.Get("mcpServers");
  // A missing key, a value that is not an object and an object without entries are all refused
  // here, before a sequence number is drawn. The missing key gets its own message with the keys
  // that did arrive. The code -32602 is JSON-RPC's invalid params.
  if (!args.HasMember("mcpServers") || !servers.IsObject() || servers.Size() == 0) {
    QEL_LOG_ERROR("MCPServerManager::MCPExecute: Invalid request.");
    MCPAnalyticsTracker tracker;
    tracker.SetApiName("mcpExecute");
    tracker.AddInvalidParams();
    JsonValue error, data;
    error["code"] = -32602;
    if (!args.HasMember("mcpServers")) {
      error["message"] = "Invalid params: mcpServers key is missing";
      data["expected"] = "mcpServers key";
      JsonValue keys = EmptyArray();
      for (const std::string& k : args.MemberNames()) keys.Insert(JsonValue(k));
      data["received_keys"] = std::move(keys);
    } else {
      error["message"] = "Invalid params: 'mcpServers' must contain at least one server entry";
      data["expected"] = "object with at least one server entry";
      data["received"] = "empty object";
    }
    error["data"] = std::move(data);
    reply["error"] = std::move(error);
    return kRcInvalidArgs;
  }
  const std::string panelId = args.Get("panel_id").AsStdString();
  // Tells a real execute from a cancel delivery, which MCPCancel sends through this same method. A
  // delivery draws no number and leaves the progress flag alone; otherwise it would pass for a new
  // execute and upset the wait in MCPCancel.
  const bool own = options == nullptr || !options->cancelDelivery;
  std::uint64_t sequence = 0;
  if (own) {
    // fetch_add returns the old value, so 4 gives this run the number 5. The number is drawn
    // before the flag is raised, so a cancel that sees this run's flag does not read the number of
    // the run before. In cancelTarget_, 0 stands for no target.
    sequence = executeSequence_.fetch_add(1) + 1;
    executeInProgress_.store(true);
  }
  JsonValue results;
  results.SetEmptyObject();
  for (const std::string& name : servers.MemberNames()) {
    const JsonValue& request = servers.Get(name);
    MCPAnalyticsTracker tracker;
    tracker.SetApiName(ApiNameOf(request));
    tracker.AddTag(name);
    // The target is looked at between servers, so this check does not break off a request already
    // sent. With three servers and a cancel during the first, the first keeps its result, the
    // second gets the cancelled result and the third has no entry at all.
    if (own && cancelTarget_.load() == sequence) {
      tracker.AddFailure(nullptr);
      results[name] = CancelledResult();
      QEL_LOG_DEBUG("MCPServerManager::MCPExecute - Request cancelled: %s", name.c_str());
      break;
    }
    JsonValue result;
    // A delivery must not take the routing path, which would launch a stopped server and stamp a
    // new request time just to cancel something.
    const int code = own ? RouteRequestToServer(name, request, result, panelId, options)
                         : DeliverCancel(name, request, result, options);
    // An error filled in further down is kept, since it says more; only a bare code is wrapped.
    // Failures of single servers appear under their names, while the execute as a whole still
    // returns success.
    if (code != 0 && !result.HasMember("error")) {
      JsonValue error, details;
      error["code"] = code;
      error["message"] = "Failed to route request to server: " + name;
      details["server_name"] = name;
      error["details"] = std::move(details);
      error["return_code"] = code;
      result = JsonValue();
      result["error"] = std::move(error);
      tracker.AddFailure(nullptr);
    }
    results[name] = std::move(result);
  }
  reply["results"] = std::move(results);
  cancelRequested_.store(false);
  if (own) {
    // The exchange writes to its first argument on failure, hence the copy. With sequence 7 a
    // target of 7 is reset to 0, while a target set for another run stays.
    std::uint64_t mine = sequence;
    cancelTarget_.compare_exchange_strong(mine, 0);  // a cancel ends with the execute it belongs to
    executeInProgress_.store(false);
  }
  return kRcSuccess;
}

int MCPServerManager::DeliverCancel(const std::string& name, const JsonValue& request, JsonValue& result,
                                    const MCPSendOptions* options) {
  // Held until the send is over, so a launch, shutdown or registration waits for the notice to go
  // out. The execute being cancelled holds no lock while it sends, so a delivery can get in beside
  // it.
  std::shared_lock<std::shared_mutex> lock(registryLock_);
  MCPServer* server = registry.GetServer(name);
  if (!server) {
    HandleServerNotFound(name, request, result);
    return kRcInvalidArgs;
  }
  if (server->IsCustom()) {
    // The host runs custom servers; it hears the cancellation like any request.
    return RouteRequestToCustomServer(*server, name, request, result, std::string());
  }
  // A server without a command has no process here to look at, so it goes straight to the send.
  if (server->HasCommand() && !server->IsProcessRunning()) {
    // Nothing of it runs, so there is nothing to cancel; an HTTP server's
    // url still names the port it was registered with, which another
    // program may hold.
    MakeErrorResponse(result, request, -32603, "MCP server not running: " + name,
                      ErrorData(name, "error_type", "server_not_running", "Nothing to cancel on a stopped server"));
    return kRcNotReady;
  }
  return server->SendRequest(request, result, options);
}

int MCPServerManager::MCPCancel(const JsonValue& args, JsonValue& reply) {
  MCPAnalyticsTracker tracker(&args);
  tracker.SetApiName("MCP.Cancel");
  bool expected = false;
  // One cancel at a time: whoever flips the flag does the work, and a second call returns success
  // without sending anything.
  if (!cancelRequested_.compare_exchange_strong(expected, true)) {
    QEL_LOG_DEV("MCPServerManager::MCPCancel - Cancellation request already in progress, skipping cancellation");
    return kRcSuccess;
  }
  QEL_LOG_DEV("MCPServerManager::MCPCancel - Start: Cancelling MCP command: %s", LogText(args).c_str());
  // The cancel can arrive before its execute has raised the flag, so it waits up to
  // cancelSeenWaitMs_ for one to show up. The lambda captures nothing; the manager travels as the
  // pointer argument.
  const bool running = WaitUntil(
      CallbackRecord::FromFunction([](void* self, void*) -> int {
        return static_cast<MCPServerManager*>(self)->executeInProgress_.load() ? 1 : 0;
      }),
      this, cancelSeenWaitMs_, 1);
  if (!running) {
    QEL_LOG_DEV("MCPServerManager::MCPCancel - Request not in progress, skipping cancellation");
  } else {
    // The cancel belongs to the execute running now, never to a later one.
    const std::uint64_t target = executeSequence_.load();
    // Stored before the notice is sent, so the execute stops ahead of its next server even if the
    // present one ignores the notice.
    cancelTarget_.store(target);
    // The delivery brings its own HTTP client and its own timeout, apart from the request that is
    // still in flight.
    CurlHttpClient client;
    MCPSendOptions options;
    options.cancelDelivery = true;
    options.httpClient = &client;
    // The setting counts seconds and the option milliseconds, so the default of 1 becomes 1000.
    options.timeoutMs = SettingInt("MCPCancelTimeout", ConfigScope::Global, 1) * 1000;
    MCPExecute(args, reply, &options);
    struct Wait {
      MCPServerManager* self;
      std::uint64_t target;
    } wait{this, target};
    // Waits until the target has ended or a newer execute has begun. Without the second test, run
    // 8 starting right after run 7 would keep the flag raised and the wait would last to its
    // limit. The struct may live on the stack because the wait finishes before this block is left.
    WaitUntil(CallbackRecord::FromFunction([](void* w, void*) -> int {
                auto* s = static_cast<Wait*>(w);
                return (!s->self->executeInProgress_.load() || s->self->executeSequence_.load() != s->target) ? 1 : 0;
              }),
              &wait, cancelEndWaitMs_, 10);
  }
  cancelRequested_.store(false);
  QEL_LOG_DEV("MCPServerManager::MCPCancel - End: Cancelled MCP command: %s", LogText(args).c_str());
  return kRcSuccess;
}

int MCPServerManager::OnMCPExecute(JsonValue& message) {
  const JsonValue& servers = message.Get("args").Get("mcpServers");
  const std::vector<std::string> names = servers.MemberNames();
  // Answering kRcNoHandler leaves the message to its normal route; this handler takes only
  // messages that contain a cancellation.
  if (names.empty()) return kRcNoHandler;
  bool cancel = false;
  for (const std::string& name : names)
    if (servers.Get(name).Get("method").AsStdString() == "notifications/cancelled") {
      cancel = true;
      break;
    }
  if (!cancel) return kRcNoHandler;
  QEL_LOG_DEBUG("MCPServerManager::OnMCPExecute - Received notifications/cancelled, handling request");
  if (QelUITaskHandler* tasks = QelUITaskHandler::GetInstance()) tasks->HandleMessage("mcpCancel", message, message, false);
  // Set last, because message also serves as the reply of the task above and an earlier flag could
  // be overwritten.
  message["_sameThread"] = true;
  QEL_LOG_DEBUG("MCPServerManager::OnMCPExecute - Finished notifications/cancelled, handling request");
  return kRcSuccess;
}

// ------------------------------------------------------------------ routing

void MCPServerManager::MakeErrorResponse(JsonValue& result, const JsonValue& request, int code,
                                         const std::string& message, const JsonValue& data) {
  result = JsonValue();
  result["jsonrpc"] = "2.0";
  // The request's id is echoed so that the caller can match the answer; a request without one gets
  // a fixed text.
  result["id"] = request.HasMember("id") ? request.Get("id") : JsonValue("route-request");
  JsonValue error;
  error["code"] = code;
  error["message"] = message;
  error["data"] = data;
  result["error"] = std::move(error);
}

void MCPServerManager::HandleServerNotFound(const std::string& name, const JsonValue& request, JsonValue& result) {
  JsonValue data, available = EmptyArray();
  // Takes no lock here, since DeliverCancel calls this with registryLock_ already held.
  registry.ForEachServer([&](const std::string& n, MCPServer*) { available.Insert(JsonValue(n)); });
  data["server_name"] = name;
  data["error_type"] = "server_not_found";
  data["available_servers"] = std::move(available);
  MakeErrorResponse(result, request, -32601, "MCP server not found: " + name, data);
}

// The server is taken to be up once it accepts a connection: probing with a
// bind of our own, as the free-port test does, could take the port from the
// server at the moment it binds it.
void MCPServerManager::WaitForHttpPort(MCPServer& server, const std::string& name) {
  const int port = NetworkUtil::GetPortFromUrl(server.GetInfo().url);
  // A url that yields no port gives nothing to probe, so the request goes out without a wait.
  if (port <= 0) return;
  const std::int64_t timeoutMs = GetMCPHttpRequestTimeoutMs();
  struct Probe {
    std::uint16_t port;
  } probe{static_cast<std::uint16_t>(port)};
  // The wait also ends when the program is quitting, so the port is probed once more to tell the
  // two apart. The outcome is only logged: after a timeout the request is still sent and reports
  // its own failure.
  const bool ready = WaitUntil(CallbackRecord::FromFunction([](void* p, void*) -> int {
                                 return (IsQuitRequested() || NetworkUtil::IsPortListening(static_cast<Probe*>(p)->port))
                                            ? 1
                                            : 0;
                               }),
                               &probe, timeoutMs, 100) &&
                     NetworkUtil::IsPortListening(probe.port);
  QEL_LOG_DEV("MCPServerManager::RouteRequestToServer - Port %d readiness wait %s for server: %s", port,
              ready ? "succeeded" : "timed out", name.c_str());
}

int MCPServerManager::RouteRequestToServer(const std::string& name, const JsonValue& request, JsonValue& result,
                                           const std::string& panelId, const MCPSendOptions* options) {
  MCPServer* server = registry.GetServer(name);
  if (!server) {
    HandleServerNotFound(name, request, result);
    return kRcInvalidArgs;
  }
  // A process may have died since the last request; without the refresh its old running status
  // would skip the launch below.
  server->RefreshServerStatus();
  // Stamped before the launch, so that a slow start does not look like idleness, and again just
  // before the send, since launch and port wait can take long.
  server->GetInfo().lastRequestTime = Now();
  if (!server->IsCustom() && server->HasCommand() && server->GetStatus() != kMCPStatusRunning) {
    QEL_LOG_DEV("MCPServerManager::RouteRequestToServer - Attempting to launch server: %s", name.c_str());
    // LaunchServer takes the lock exclusively, so it must not be held here. A server marked
    // unavailable by an earlier failure gets a new attempt with the next request.
    if (!LaunchServer(name)) {
      MakeErrorResponse(result, request, -32603, "MCP server launch failed: " + name,
                        ErrorData(name, "error_type", "launch_failed", "Server process failed to start"));
      return kRcLaunchFailed;
    }
    if (server->IsHttp()) WaitForHttpPort(*server, name);
  }
  // A server with a command has been launched by now or was turned away above, so this and the
  // next check chiefly matter for servers that skip the launch.
  if (server->GetStatus() == kMCPStatusUnavailable) {
    MakeErrorResponse(result, request, -32603, "MCP server unavailable: " + name,
                      ErrorData(name, "error_type", "server_unavailable", "Server failed compliance or launch checks"));
    return kRcNotReady;
  }
  if (server->GetStatus() == kMCPStatusUpdating) {
    MakeErrorResponse(result, request, -32603, "MCP server updating: " + name,
                      ErrorData(name, "status", "updating", "Server updating, please retry again later"));
    return kRcNotReady;
  }
  server->GetInfo().lastRequestTime = Now();
  if (server->IsCustom()) return RouteRequestToCustomServer(*server, name, request, result, panelId);
  const int code = server->SendRequest(request, result, options);
  // Only a send that returned 0 counts as a success; failed ones leave the request time alone as a
  // trace.
  if (code == 0) server->GetInfo().lastSuccessTime = Now();
  return code;
}

int MCPServerManager::RouteRequestToCustomServer(MCPServer&, const std::string& name, const JsonValue& request,
                                                 JsonValue& result, const std::string& panelId) {
  QEL_LOG_DEV("MCPServerManager::RouteRequestToCustomServer - Routing request for Custom server: %s", name.c_str());
  JsonValue message;
  message["_msg"] = "mcpExecute";
  // The request is packed as an mcpExecute message with this one server in it, so the host sees
  // the same form as a whole execute.
  message["_arg"]["args"]["mcpServers"][name] = request;
  message["_arg"]["panel_id"] = panelId;
  result = JsonValue();
  DependencyContainer* deps = DependencyContainer::GetInstance();
  // Without the container there is no way to the host; the call then takes the same error path as
  // a host that refused.
  const int code = deps ? deps->GetClientUtil().SendMessageToProduct("HandleMessageFromUI", message, result) : kRcNotReachable;
  result.RemoveMember("_returnCode");
  if (code != 0) {
    QEL_LOG_ERROR(
        "MCPServerManager::RouteRequestToCustomServer - Failed to route request to product for server: %s, error: %d",
        name.c_str(), code);
    // An error the host put into the answer is kept; the general one is made only when the code
    // came back alone.
    if (!result.HasMember("error"))
      MakeErrorResponse(result, request, -32603, "Custom server routing failed: " + name,
                        ErrorData(name, "error_type", "product_callback_failed", "Custom server routing to product failed"));
  } else {
    QEL_LOG_DEV("MCPServerManager::RouteRequestToCustomServer - Successfully routed to product for server: %s",
                name.c_str());
  }
  return code;
}

bool MCPServerManager::LaunchServer(const std::string& name) {
  MCPServer* server = registry.GetServer(name);
  if (!server) return false;
  const MCPServerStatus status = server->GetStatus();
  if (status == kMCPStatusUpdating || status == kMCPStatusInactive) {
    QEL_LOG_DEV("MCPServerManager::LaunchServer - Server %s is not launchable by SDK (updating or inactive), skipping",
                name.c_str());
    return false;
  }
  if (!server->HasCommand()) {
    QEL_LOG_DEV("MCPServerManager::LaunchServer - Server %s is not launchable by SDK (no command), skipping",
                name.c_str());
    return false;
  }
  // Refreshed before the running test, so a dead process does not pass as already launched. The
  // test then asks for both the status and a live process.
  server->RefreshServerStatus();
  if (server->GetStatus() == kMCPStatusRunning && server->IsProcessRunning()) {
    QEL_LOG_DEV("MCPServerManager::LaunchServer - Server %s is already launched and running, skipping launch",
                name.c_str());
    return true;
  }
  // Created only from here on, so skipped launches and servers already running leave no launch
  // record in the analytics.
  MCPAnalyticsTracker tracker;
  tracker.SetApiName("MCP.ServerLaunch");
  tracker.AddTag(name);
  if (!IsServerCompliantForLaunch(name)) {
    // Stays until a later launch or a status change; routing then reports the server as
    // unavailable if it gets that far.
    server->SetStatus(kMCPStatusUnavailable);
    QEL_LOG_ERROR("MCPServerManager::LaunchServer - Compliance failed for %s, marked unavailable", name.c_str());
    tracker.AddFailure(nullptr);
    return false;
  }
  bool launched;
  {
    // A cancel delivery on the page's thread never sees a record half launched.
    std::unique_lock<std::shared_mutex> lock(registryLock_);
    launched = server->Launch();
    // Set under the same lock as the launch, so a delivery finds the record either before the
    // attempt or with its outcome.
    if (!launched) server->SetStatus(kMCPStatusUnavailable);
  }
  if (!launched) {
    QEL_LOG_ERROR("MCPServerManager::LaunchServer - Launch failed for %s, marked unavailable", name.c_str());
    tracker.AddFailure(nullptr);
    return false;
  }
  // A child can start and end at once. Refreshing again makes the result depend on the server
  // still running, not merely on a start that worked.
  server->RefreshServerStatus();
  return server->GetStatus() == kMCPStatusRunning;
}

bool MCPServerManager::ShutdownServer(const std::string& name) {
  // A cancel delivery never reads a record while its process is stopped.
  std::unique_lock<std::shared_mutex> lock(registryLock_);
  MCPServer* server = registry.GetServer(name);
  // False stands for an unknown name as well as for a shutdown that did not succeed.
  return server && server->Shutdown();
}

void MCPServerManager::ShutdownAllServers() {
  QEL_LOG_DEBUG("MCPServerManager::ShutdownAllServers - Start");
  std::unique_lock<std::shared_mutex> lock(registryLock_);
  // The servers are shut down directly: calling ShutdownServer from the visitor would ask for the
  // lock already held here and hang.
  registry.ForEachServer([](const std::string&, MCPServer* s) { s->Shutdown(); });
  QEL_LOG_DEBUG("MCPServerManager::ShutdownAllServers - Finish");
}

// ------------------------------------------------------------------ tokens, panels

int MCPServerManager::MCPToken(const JsonValue& args, JsonValue& reply) {
  QEL_LOG_DEV("MCPServerManager::MCPToken - Start: Processing token request: %s", LogText(args).c_str());
  // The reply is text in each outcome: the token, the complaint about a missing argument, or an
  // empty string for the other failures.
  reply = JsonValue("");
  const std::string url = args.Get("url").AsStdString();
  if (url.empty()) {
    QEL_LOG_ERROR("MCPServerManager::MCPToken - Missing serverName in request");
    reply = JsonValue("Missing serverName in request");
    return kRcInvalidArgs;
  }
  DependencyContainer* deps = DependencyContainer::GetInstance();
  if (!deps) {
    QEL_LOG_ERROR("MCPServerManager::MCPToken - Token provider not available");
    return kRcNotReady;
  }
  McpTokenRequest request;
  const std::string scope = args.Get("scope").AsStdString();
  // An empty scope is passed as null, that is, as not given.
  MCPServer::FillTokenRequest(request, url, scope.empty() ? nullptr : scope.c_str());
  // This setting is in milliseconds, unlike the cancel timeout, so the default of 10000 is ten
  // seconds.
  const std::int64_t timeoutMs = SettingInt("mcpRequestTimeout", ConfigScope::Global, 10000);
  std::string token;
  const int code = deps->GetTokenProvider().GetToken(request, timeoutMs, token, nullptr);
  if (code != 0) {
    QEL_LOG_ERROR("MCPServerManager::MCPToken - Failed to get token for server: %s. Error: %d", url.c_str(), code);
    return code;
  }
  // The token goes into the reply only; the log line names just the url.
  reply = JsonValue(token);
  QEL_LOG_DEV("MCPServerManager::MCPToken - End: Successfully retrieved token for server: %s", url.c_str());
  return kRcSuccess;
}

int MCPServerManager::OnUserUpdated() {
  // Tokens fetched for the former user must not be handed out for the next one.
  if (DependencyContainer* deps = DependencyContainer::GetInstance()) deps->GetTokenProvider().ClearAll();
  QEL_LOG_DEV("MCPServerManager::OnUserUpdated - Complete");
  return kRcSuccess;
}

int MCPServerManager::OnPanelCreated(const JsonValue& params) {
  const std::string panelId = params.Get("panel_id").AsStdString();
  // Other panels need no handler, so their creation counts as success.
  if (panelId != "assistant") return kRcSuccess;
  const bool added = GetAssistantSeam().AddExternalHandler(
      "assistant", "mcpExecute", CallbackRecord::FromFunction([](void* message, void*) -> int {
        return message ? OnMCPExecute(*static_cast<JsonValue*>(message)) : kRcNoHandler;
      }));
  if (!added) QEL_LOG_WARN("MCPServerManager::OnPanelCreated: cannot add mcpExecute handler to %s panel", panelId.c_str());
  // A new assistant panel starts without stored tokens, even when its handler could not be added.
  if (DependencyContainer* deps = DependencyContainer::GetInstance()) deps->GetTokenProvider().ClearAll();
  return added ? kRcSuccess : kRcNoHandler;
}

// ------------------------------------------------------------------ idle servers

void MCPServerManager::StartPeriodicIdleCheck() {
  // The setting counts minutes and the timer seconds, so the default of 1 becomes 60. A setting of
  // 0 would pass the interval that StopPeriodicIdleCheck uses to remove the timer.
  const std::int64_t n = SettingInt("MCPIdleCheckIntervalMin", ConfigScope::Global, 1);
  QEL_LOG_DEV("MCPServerManager::StartPeriodicIdleCheck - Starting periodic idle check with %lld minutes (%lld "
              "seconds) interval",
              static_cast<long long>(n), static_cast<long long>(n * 60));
  TimerManager::SetTimer("MCPIdleCheck", n * 60, CallbackRecord::FromFunction(&IdleCheckTimerCallback));
}

void MCPServerManager::StopPeriodicIdleCheck() {
  QEL_LOG_DEV("MCPServerManager::StopPeriodicIdleCheck - Stopping periodic idle check");
  // Never made anew at teardown just to remove a timer.
  if (TimerManager* timers = TimerManager::GetInstance(kGetOnly)) timers->SetTimerImpl("MCPIdleCheck", 0, CallbackRecord());
}

int MCPServerManager::IdleCheckTimerCallback(void* timerItem, void*) {
  const auto* item = static_cast<const TimerManager::TimerItem*>(timerItem);
  QEL_LOG_DEV("MCPServerManager::IdleCheckTimerCallback - Timer triggered: %s", item ? item->first.c_str() : "");
  // The callback holds no pointer to the manager but looks it up, so a timer that fires after the
  // manager is gone does nothing and creates no new one.
  if (MCPServerManager* manager = GetInstance(kGetOnly)) manager->TriggerIdleCheck();
  return 0;
}

void MCPServerManager::TriggerIdleCheck() {
  QEL_LOG_DEV("MCPServerManager::TriggerIdleCheck - Triggering idle server check");
  CheckAndShutdownIdleServers();
}

// Works in two passes: names are collected first and the servers stopped afterwards, so nothing is
// shut down while the registry is being walked. The time is read once, so all servers are judged
// at the same moment.
void MCPServerManager::CheckAndShutdownIdleServers() {
  std::vector<std::string> idle;
  const std::int64_t now = Now();
  registry.ForEachServer([&](const std::string& name, MCPServer* s) {
    if (s->IsIdleAt(now)) {
      QEL_LOG_DEV("MCPServerManager::CheckAndShutdownIdleServers - Found idle server: %s", name.c_str());
      idle.push_back(name);
    }
  });
  for (const std::string& name : idle) {
    QEL_LOG_INFO("MCPServerManager::CheckAndShutdownIdleServers - Shutting down idle server: %s", name.c_str());
    // Looks the server up again by name under the lock; one that was unregistered since the first
    // pass gives false instead of a stale pointer.
    const bool ok = ShutdownServer(name);
    QEL_LOG_INFO("MCPServerManager::CheckAndShutdownIdleServers - %s shutdown idle server: %s",
                 ok ? "Successfully" : "Failed to", name.c_str());
  }
  if (idle.empty())
    QEL_LOG_DEV("MCPServerManager::CheckAndShutdownIdleServers - No idle servers found");
  else
    QEL_LOG_INFO("MCPServerManager::CheckAndShutdownIdleServers - Shutdown %zu idle server(s)", idle.size());
}

}  // namespace Tessaron::QELDesktopSDK
