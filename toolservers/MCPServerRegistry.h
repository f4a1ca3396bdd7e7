#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/runtime/JsonValue.h"
#include "toolservers/MCPServer.h"

namespace Tessaron::QELDesktopSDK {

// The tool servers the library knows: the registered description list
// {"mcpServers": {name: entry}} and one MCPServer record per name, the
// validation of entries with its texts in GetLastResults(), and discovery
// from the installer service and the product. Nothing is saved.
//
// No lock: used from the UI worker (the manager's thread); a cancel
// delivery reads it from the page's thread. Nothing here throws.
class MCPServerRegistry {
 public:
  enum RegisterMode : std::int32_t { Default = 1, WEXO = 2, Product = 3 };

  MCPServerRegistry();
  ~MCPServerRegistry();
  MCPServerRegistry(const MCPServerRegistry&) = delete;
  MCPServerRegistry& operator=(const MCPServerRegistry&) = delete;

  // ---- Registry ----

  // A copy of the registered list without the internal keys and secrets
  // ("registerMode", "status", "installPath", "sigcheck", "env", "headers"),
  // for pages and products. Always true.
  bool GetCompleteServerList(JsonValue& out) const;
  // 0, or 3 for a malformed list or when no entry of a non-empty list was
  // registered; names already registered are refused as duplicates.
  int RegisterServers(const JsonValue& list);
  // The differential update: removes every registered name the list lacks,
  // then adds or updates its entries. The code of RegisterServers.
  int RegisterAndUpdateServers(const JsonValue& list);
  // 0, or 3 when unknown or delivered by the installer service.
  int UnregisterServer(const std::string& name);
  // Copies the registered entries delivered by `mode`; their number.
  int FilterRegisteredServers(RegisterMode mode, JsonValue& out) const;
  // Merges one source's "mcpServers" object into `target`, noting `mode`
  // in each entry's "registerMode"; false when `source` is no object.
  static bool MergeServerEntries(JsonValue& target, const JsonValue& source, RegisterMode mode);
  static bool ValidateServerList(const JsonValue& list, JsonValue& result);
  bool ValidateServerEntry(const std::string& name, const JsonValue& entry, JsonValue& result) const;
  // The launch compliance check (executable found, signature policy), done
  // once per record until its entry changes. False when not registered.
  bool IsServerCompliantForLaunch(const std::string& name);

  const MCPServer* GetServer(const std::string& name) const;
  MCPServer* GetServer(const std::string& name);
  void ForEachServer(const std::function<void(const std::string&, MCPServer*)>& visit);
  // For every member of the list's "mcpServers", in key order; their number.
  static int ForEachServerEntry(const JsonValue& list,
                                const std::function<void(const std::string&, const JsonValue&)>& visit);
  static MCPTransportType DetectTransportType(const JsonValue& entry);

  // ---- Discovery ----

  // 0, 2 when the source that decides failed, 9 when every source failed.
  int DiscoverAllServers(const std::string& productLine, const std::string& release, JsonValue& merged);
  // `timedOut` (optional) tells a time-out of the initialisation apart.
  bool DiscoverServersFromWEXO(const std::string& productLine, const std::string& release, JsonValue& result,
                               bool* timedOut = nullptr) const;
  // `text` is the response in, the error texts out.
  bool ConvertWEXOServerInfo(JsonValue& result, std::string& text) const;
  bool DiscoverServersFromProduct(JsonValue& result) const;
  int MergeDiscoveryResults(JsonValue& merged, const JsonValue& list1, const JsonValue& list2, bool& ok1, bool& ok2);
  bool MergeSourceList(JsonValue& merged, const JsonValue& list, const char* label, RegisterMode mode);
  // The product's "add", "remove" or (otherwise) "replace" push; `out` is
  // the complete list afterwards.
  bool PushDiscoveryFromProduct(const JsonValue& message, JsonValue& out);

  // ---- State ----

  const JsonValue& GetLastResults() const { return lastResults; }
  const JsonValue& GetDiscoveryResults() const { return discoveryResults; }
  const JsonValue& GetRegisteredList() const { return registeredList; }
  bool HasProductServers() const { return productServersPresent; }

  // How long discovery waits for the installer's initialisation (10000 ms).
  void SetWEXOInitTimeoutMs(std::int64_t ms) { wexoInitTimeoutMs = ms; }
  std::int64_t GetWEXOInitTimeoutMs() const { return wexoInitTimeoutMs; }

 private:
  bool AddServer(const std::string& name, const JsonValue& entry);
  bool UpdateServer(const std::string& name, const JsonValue& entry);
  void CheckDuplicateServer(const std::string& name, JsonValue& result) const;
  int CheckRegistrationAndLog(int valid, int total);
  size_t ClearOldServers(const JsonValue& keep);
  bool IsServerHttpCompliant(const std::string& name, const std::string& url, std::string& message) const;
  bool IsServerExecCompliant(MCPServer& record, std::string& reason) const;
  void RemoveServer(const std::string& name);

  std::int32_t defaultRegisterMode = Default;
  bool updatesAllowed = false;
  bool productServersPresent = false;
  JsonValue lastResults;
  JsonValue discoveryResults;
  JsonValue registeredList;
  std::unordered_map<std::string, MCPServer> servers;
  std::int64_t wexoInitTimeoutMs = 10000;
};

}  // namespace Tessaron::QELDesktopSDK
