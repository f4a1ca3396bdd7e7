/*
 * Keeps the registry of MCP servers in two stores that share their keys: a JSON list of the
 * entries as registered, and a map of records that carry launch state. Entries come from the WEXO
 * installer or are pushed by the product, are merged into one list tagged by source in
 * "registerMode", and then pass validation before they are added or updated. A differential update
 * first drops the names that the new list lacks. The check of a server's executable waits until
 * launch, and its verdict is cached on the record until the entry is updated. Registration depends
 * on member switches that the calling method sets beforehand: whether known names may be updated,
 * and which mode an untagged new entry receives.
 */
#include "toolservers/MCPServerRegistry.h"

#include <exception>
#include <set>
#include <stdexcept>

#include "core/runtime/CodeSignature.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"
#include "core/runtime/StringUtils.h"
#include "toolservers/DependencyContainer.h"
#include "toolservers/NetworkUtil.h"

namespace Tessaron::QELDesktopSDK {

namespace {

constexpr const char* kServers = "mcpServers";
// Keys of an entry that stay inside the registry.
constexpr const char* kInternalKeys[] = {"registerMode", "status", "installPath", "sigcheck"};
// Entry members that may carry credentials: never handed out or logged.
constexpr const char* kSecretKeys[] = {"env", "headers"};

// The member is set to an object at once because ValidateServerList refuses a list whose
// "mcpServers" is anything else.
JsonValue EmptyList() {
  JsonValue list;
  list[kServers].SetEmptyObject();
  return list;
}

bool ModesContain(const JsonValue& entry, int mode) {
  const JsonValue& modes = entry.Get("registerMode");
  for (size_t i = 0; i < modes.Size(); ++i)
    if (modes.At(static_cast<int>(i)).AsInt() == mode) return true;
  return false;
}

// Appends `mode` unless an element equal to it is there; a "registerMode"
// that is not an array is replaced.
void AddMode(JsonValue& entry, int mode) {
  JsonValue& modes = entry["registerMode"];
  if (!modes.IsArray()) modes = JsonValue();
  if (!ModesContain(entry, mode)) modes.Insert(JsonValue(mode));
}

// A list for a log line: without the members that may carry credentials,
// and with secret-looking values and address credentials replaced.
std::string Loggable(const JsonValue& list) {
  // Works on a copy, since the caller goes on to use the list with its credentials intact.
  JsonValue copy = list;
  JsonValue& servers = copy[kServers];
  for (const std::string& name : servers.MemberNames())
    for (const char* key : kSecretKeys) servers[name].RemoveMember(key);
  // The subscript above creates a null member when the list had none; it is taken out again so
  // that the log shows the message as it came.
  if (servers.IsNull()) copy.RemoveMember(kServers);
  return RedactText(RedactJson(copy).ToStdString());
}

// "^[a-z][a-z0-9._-]*$", without a regular expression (names are outside
// input of any length).
bool FollowsNamingPattern(const std::string& name) {
  // The first character has its own test because digits, '.', '_' and '-' are accepted only after
  // it: "a1" follows the pattern, "1a" does not.
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

// Only the text is lowered, so `prefix` must be given in lower case. A text shorter than the
// prefix simply compares unequal, because substr stops at its end.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return ToLower(text.substr(0, std::char_traits<char>::length(prefix))) == prefix;
}

// "^http[s]{0,1}:\/\/.*:[1-9][\d]{0,4}.*$" (case-insensitive; "." does not
// match a line break).
bool HasPortShape(const std::string& url) {
  size_t start;
  if (StartsWithNoCase(url, "http://")) start = 7;
  else if (StartsWithNoCase(url, "https://")) start = 8;
  else return false;
  if (url.find_first_of("\r\n") != std::string::npos) return false;
  // One non-zero digit after some colon decides the match, because the rest of the pattern accepts
  // whatever follows. ":0" fails here, while ":99999" passes; the caller must still check the
  // range of the port.
  for (size_t i = url.find(':', start); i != std::string::npos; i = url.find(':', i + 1))
    if (i + 1 < url.size() && url[i + 1] >= '1' && url[i + 1] <= '9') return true;
  return false;
}

MCPClientUtil& Client() { return DependencyContainer::GetInstance()->GetClientUtil(); }

}  // namespace

MCPServerRegistry::MCPServerRegistry() : registeredList(EmptyList()) {}

MCPServerRegistry::~MCPServerRegistry() = default;

// ---- Registry ----

bool MCPServerRegistry::GetCompleteServerList(JsonValue& out) const {
  // The caller gets a copy with the internal and credential members stripped from each entry, so
  // changing it does not touch the registry. To re-register entries, use FilterRegisteredServers
  // instead, which keeps those members.
  out = registeredList;
  JsonValue& list = out[kServers];
  for (const std::string& name : list.MemberNames()) {
    JsonValue& entry = list[name];
    for (const char* key : kInternalKeys) entry.RemoveMember(key);
    for (const char* key : kSecretKeys) entry.RemoveMember(key);
  }
  if (out.Get(kServers).IsNull()) out[kServers].SetEmptyObject();
  return true;
}

// Writes to `result` only on failure, so a caller's earlier contents survive a valid list. It
// checks the outer shape alone; the single entries are judged later by ValidateServerEntry.
bool MCPServerRegistry::ValidateServerList(const JsonValue& list, JsonValue& result) {
  if (list.AsBool() && list.HasMember(kServers) && list.Get(kServers).IsObject()) return true;
  result["status"] = "Error: Malformed JSON server list";
  result["_returnCode"] = 3;
  return false;
}

// A non-empty url wins over a command. {"url": "", "command": "x"} is stdio, {"url": ""} is
// invalid because a field is there but holds nothing, and an entry with neither field is custom.
MCPTransportType MCPServerRegistry::DetectTransportType(const JsonValue& entry) {
  // A description must be an object; null stands for an empty one.
  if (!entry.IsNull() && !entry.IsObject()) return kMCPTransportInvalid;
  bool hasUrl = entry.HasMember("url"), hasCommand = entry.HasMember("command");
  if (hasUrl && !entry.Get("url").TextRef().empty()) return kMCPTransportHttp;
  if (hasCommand && !entry.Get("command").TextRef().empty()) return kMCPTransportStdio;
  if (!hasUrl && !hasCommand) return kMCPTransportCustom;
  return kMCPTransportInvalid;
}

// `message` has two meanings, told apart by the return value: with true it is a warning about a
// remote host, or empty; with false it is the reason for refusal. A port error overwrites an
// earlier host warning, which by then has been logged.
bool MCPServerRegistry::IsServerHttpCompliant(const std::string& name, const std::string& url,
                                              std::string& message) const {
  if (url.empty()) return true;
  // The host itself is compared: "http://localhost.example.com" and
  // "http://localhost@example.com" are remote.
  if (!NetworkUtil::IsLoopbackUrl(url)) {
    message = "Warn: " + name + " MCP server URL " + url + " should be localhost and not remote server";
    QEL_LOG_WARN("MCPServerRegistry::IsServerHttpCompliant - %s", RedactText(message).c_str());
  }
  int port = -1;
  std::string error;
  // The shape test comes first, so the port is read only from a URL that has a digit after some
  // colon. The range tests follow, since the shape accepts numbers of any length: a port read as
  // 70000 ends in the "too large" branch.
  if (!HasPortShape(url)) {
    message = "Error: " + name + " MCP server port is missing or invalid";
  } else if (!NetworkUtil::ReadPortFromUrl(url, port, error)) {
    message = "Error: " + name + " MCP server port parsing failed " + error;
  } else if (port < 1) {
    // A ":digits" outside the address's authority (in its path) is no port.
    message = "Error: " + name + " MCP server port is missing or invalid";
  } else if (port > 65535) {
    message = "Error: " + name + " MCP server port is too large: " + std::to_string(port);
  } else {
    return true;
  }
  // Reached only by the four error branches; a usable port has already returned true.
  QEL_LOG_ERROR("MCPServerRegistry::IsServerHttpCompliant - %s", RedactText(message).c_str());
  return false;
}

bool MCPServerRegistry::ValidateServerEntry(const std::string& name, const JsonValue& entry, JsonValue& result) const {
  // Starts from a blank result, so that what a caller finds in it belongs to this entry alone. On
  // success it holds nothing but warnings, and RegisterServers adds the status and code.
  result = JsonValue();
  auto error = [&result](const std::string& text) {
    result["status"] = text;
    result["_returnCode"] = 3;
    QEL_LOG_ERROR("MCPServerRegistry::ValidateServerEntry - %s", RedactText(text).c_str());
    return false;
  };
  // Warnings collect in an array and do not stop validation, so an entry can be registered and
  // still report several of them.
  auto warning = [&result](const std::string& text) {
    result["warning"].Insert(JsonValue(text));
    QEL_LOG_WARN("MCPServerRegistry::ValidateServerEntry - %s", RedactText(text).c_str());
  };
  if (name.empty()) return error("Error: MCP server name is blank");
  // A name outside the pattern is only warned about; a blank name is the one naming fault that
  // refuses the entry.
  if (!FollowsNamingPattern(name))
    warning("Warn: " + name + " MCP server does not follow recommended naming pattern [a-z][a-z0-9._-]*");
  // This applies to url entries as well: "args" next to a url but without a command is refused
  // before the transport is looked at.
  if (entry.HasMember("args") && entry.Get("command").TextRef().empty())
    return error("Error: " + name + " MCP server with args but no command field");
  MCPTransportType transport = DetectTransportType(entry);
  if (transport == kMCPTransportInvalid)
    return error("Error: " + name + " MCP server type unable to be detected, please check url and command fields");
  if (transport == kMCPTransportHttp) {
    std::string message;
    if (!IsServerHttpCompliant(name, entry.Get("url").TextRef(), message)) return error(message);
    if (!message.empty()) warning(message);
  }
  // The executable is neither resolved nor verified at this point. That happens in
  // IsServerExecCompliant, when IsServerCompliantForLaunch first asks for the server.
  if (entry.HasMember("command"))
    QEL_LOG_DEV("MCPServerRegistry::ValidateServerEntry - Skipping executable validation for %s during discovery",
                name.c_str());
  return true;
}

// Adds the entries of one source to `target` and tags them with its mode. The call order matters
// when sources share a name, because a later source is merged over what an earlier one left there.
bool MCPServerRegistry::MergeServerEntries(JsonValue& target, const JsonValue& source, RegisterMode mode) {
  if (!source.IsObject()) return false;
  for (const std::string& name : source.MemberNames()) {
    const JsonValue& entry = source.Get(name);
    if (!entry.IsNull() && !entry.IsObject()) {
      // No description: kept as it is, so registration refuses it by name.
      target[name] = entry;
      // Skipping AddMode here matters: writing a mode into a value that is not an object would
      // hide from ValidateServerEntry that the source sent no usable description.
      continue;
    }
    if (target.HasMember(name)) {
      target[name].Merge(entry, true);
    } else {
      target[name] = entry;
    }
    // The tag is added after the merge, so it is present whatever the merge did to "registerMode".
    AddMode(target[name], mode);
  }
  return true;
}

// Creates the record and the list entry together; both stores must hold the same names, or
// UnregisterServer reports the server as not found. A known name is refused and left unchanged.
bool MCPServerRegistry::AddServer(const std::string& name, const JsonValue& entry) {
  MCPTransportType transport = DetectTransportType(entry);
  if (transport == kMCPTransportInvalid) return false;
  if (servers.count(name)) return false;
  JsonValue registered = entry;
  // Entries that went through MergeServerEntries already carry their source. The default mode
  // serves those that reach registration untagged, such as the ones pushed with the "add" action.
  if (!entry.HasMember("registerMode")) AddMode(registered, defaultRegisterMode);
  // The record reads the entry as registered, register mode included, so a
  // pushed product entry gets the maker's signature check from the start.
  servers.try_emplace(name, transport, name, registered);
  // The move must come last, because the record is built from `registered` just above.
  registeredList[kServers][name] = std::move(registered);
  return true;
}

// Merges new settings into a known server without losing track of who registered it: the resulting
// modes are the stored ones plus those of the new entry.
bool MCPServerRegistry::UpdateServer(const std::string& name, const JsonValue& entry) {
  MCPTransportType transport = DetectTransportType(entry);
  auto it = servers.find(name);
  if (transport == kMCPTransportInvalid || it == servers.end()) return false;
  JsonValue& target = registeredList[kServers][name];
  // Copied before the merge, which could overwrite the stored modes. With [1] stored and [1, 2]
  // arriving, [1] is put back, the 1 is found present and the 2 is appended, giving [1, 2].
  JsonValue kept = target.Get("registerMode");
  target.Merge(entry, true);
  target["registerMode"] = kept;
  // The assignment above writes the member even when the server had no modes; it is removed again,
  // and AddMode recreates it if the new entry brings any.
  if (!kept.IsArray()) target.RemoveMember("registerMode");
  const JsonValue& added = entry.Get("registerMode");
  for (size_t i = 0; i < added.Size(); ++i) AddMode(target, added.At(static_cast<int>(i)).AsInt());
  it->second.ReadEntry(transport, name, entry);
  // The new entry may name another command, so the old verdict must not stand. The next launch
  // check resolves and verifies the executable again.
  it->second.ResetComplianceCache();
  return true;
}

// Does no checking itself: the caller has already found the name registered, and this only records
// and logs the refusal in that server's result.
void MCPServerRegistry::CheckDuplicateServer(const std::string& name, JsonValue& result) const {
  result["status"] = "Error: " + name + " Duplicate server will not be registered";
  result["_returnCode"] = 3;
  QEL_LOG_ERROR("MCPServerRegistry::CheckDuplicateServer - %s", result.Get("status").TextRef().c_str());
}

int MCPServerRegistry::CheckRegistrationAndLog(int valid, int total) {
  lastResults["validCount"] = valid;
  lastResults["totalCount"] = total;
  int code = 3;
  // One valid entry makes the whole registration a success, and so does a list without entries: 1
  // of 3 gives 0, 0 of 0 gives 0, 0 of 3 gives 3. Failures of single servers have to be read from
  // their own results.
  if (valid > 0 || total == 0) {
    lastResults["_returnCode"] = 0;
    code = 0;
  }
  QEL_LOG_INFO("MCPServerRegistry::CheckRegistrationAndLog - %d/%d MCP servers successfully %s", valid, total,
               "registered");
  QEL_LOG_DEV("MCPServerRegistry::CheckRegistrationAndLog - Results: %s", RedactText(lastResults.ToStdString()).c_str());
  return code;
}

// Registers the entries one by one; a refused entry does not stop the others. The outcome of the
// whole run goes to `lastResults`, with one result per server under "mcpServers", and replaces
// that of the previous run. A refused update leaves the server as it was registered before.
int MCPServerRegistry::RegisterServers(const JsonValue& list) {
  QEL_LOG_DEV("MCPServerRegistry::RegisterServers - Start");
  lastResults = JsonValue();
  lastResults["_returnCode"] = 7;
  lastResults[kServers].SetEmptyObject();
  if (!ValidateServerList(list, lastResults)) {
    CheckRegistrationAndLog(0, 0);
    return 3;
  }
  int valid = 0, total = 0;
  ForEachServerEntry(list, [&](const std::string& name, const JsonValue& entry) {
    ++total;
    JsonValue& result = lastResults[kServers][name];
    if (!ValidateServerEntry(name, entry, result)) return;
    // Determined before AddServer runs, which would make the answer true for a new server and give
    // it the wrong status text.
    const bool exists = servers.count(name) != 0;
    // A known name is a duplicate unless the caller has switched updates on, as
    // RegisterAndUpdateServers and the "add" push do around their call.
    if (exists && !updatesAllowed) {
      CheckDuplicateServer(name, result);
      return;
    }
    bool ok = exists ? UpdateServer(name, entry) : AddServer(name, entry);
    if (ok) {
      ++valid;
      result["_returnCode"] = 0;
      result["status"] = exists ? "Successfully updated" : "Successfully registered";
      if (exists)
        QEL_LOG_DEV("MCPServerRegistry::RegisterServers - Updated existing server: %s", name.c_str());
      else
        QEL_LOG_DEV("MCPServerRegistry::RegisterServers - Created new server: %s", name.c_str());
    } else {
      // Validation has already refused an undetectable transport, so this branch is left for the
      // case where the list operation itself turns the entry down.
      result["_returnCode"] = 7;
      result["status"] = exists ? "Error: Failed to update to server list" : "Error: Failed to add to server list";
    }
  });
  return CheckRegistrationAndLog(valid, total);
}

void MCPServerRegistry::RemoveServer(const std::string& name) {
  // A server that leaves the registry does not leave its process behind.
  auto it = servers.find(name);
  // Only a process that this SDK launched is shut down. It must happen before the erase below,
  // which destroys the record needed to reach it.
  if (it != servers.end() && it->second.IsLaunchedBySDK()) it->second.Shutdown();
  registeredList[kServers].RemoveMember(name);
  // Keeps the list an object even if removing the last server has left it null.
  if (registeredList.Get(kServers).IsNull()) registeredList[kServers].SetEmptyObject();
  servers.erase(name);
}

// `keep` is the object of entries, keyed by server name, not the list around it. With a, b and c
// registered and b and d to keep, it removes a and c and returns 2; d is left for the registration
// that follows.
size_t MCPServerRegistry::ClearOldServers(const JsonValue& keep) {
  std::vector<std::string> obsolete;
  for (const std::string& name : registeredList.Get(kServers).MemberNames()) {
    if (keep.HasMember(name)) continue;
    QEL_LOG_DEV("MCPServerRegistry::ClearOldServers - Marking server for removal: %s", name.c_str());
    obsolete.push_back(name);
  }
  // Removal is a second pass over copied names, because RemoveServer changes the list that the
  // first pass reads.
  for (const std::string& name : obsolete) {
    RemoveServer(name);
    QEL_LOG_DEV("MCPServerRegistry::RegisterAndUpdateServers - Removed obsolete server: %s", name.c_str());
  }
  return obsolete.size();
}

int MCPServerRegistry::RegisterAndUpdateServers(const JsonValue& list) {
  QEL_LOG_DEV("MCPServerRegistry::RegisterAndUpdateServers - Start differential update");
  // A malformed list names no server; it must not clear the registry.
  JsonValue scratch;
  size_t removed = ValidateServerList(list, scratch) ? ClearOldServers(list.Get(kServers)) : 0;
  // Without this switch, the servers found in both the old and the new list would be refused as
  // duplicates. It is turned off again right after the call, so that a plain RegisterServers keeps
  // refusing known names.
  updatesAllowed = true;
  int code = RegisterServers(list);
  updatesAllowed = false;
  QEL_LOG_DEV("MCPServerRegistry::RegisterAndUpdateServers - Completed differential update. Valid: %d, Removed: %zu",
              lastResults.Get("validCount").AsInt(), removed);
  return code;
}

// Removes a server at the product's request. The result is added to `lastResults` next to what is
// there, so several calls in a row build up one report.
int MCPServerRegistry::UnregisterServer(const std::string& name) {
  JsonValue& result = lastResults[kServers][name];
  std::string status;
  int code = 3;
  // This refers into the stored list, so the modes must be read before RemoveServer takes the
  // entry out. One WEXO tag is enough to refuse, even if the product registered the same server
  // too.
  const JsonValue& entry = registeredList.Get(kServers).Get(name);
  if (!registeredList.Get(kServers).HasMember(name) || !servers.count(name)) {
    status = "Error: " + name + " MCP server not found";
  } else if (ModesContain(entry, WEXO)) {
    status = "Error: Cannot unregister MCP server that was registered with WEXO related sdk/tools";
  } else {
    status = "Successfully unregistered";
    code = 0;
  }
  result["status"] = status;
  if (code != 0) {
    QEL_LOG_ERROR("MCPServerRegistry::UnregisterServer - %s", status.c_str());
  } else {
    RemoveServer(name);
  }
  return code;
}

// Copies the matching entries whole, with internal keys, env and headers, because the results are
// fed back into merging and registration. An entry with two modes turns up under either of them.
// Only the log line is stripped, so `out` must not be logged directly.
int MCPServerRegistry::FilterRegisteredServers(RegisterMode mode, JsonValue& out) const {
  out = EmptyList();
  int count = 0;
  const JsonValue& list = registeredList.Get(kServers);
  for (const std::string& name : list.MemberNames()) {
    if (!ModesContain(list.Get(name), mode)) continue;
    out[kServers][name] = list.Get(name);
    ++count;
  }
  QEL_LOG_DEV("MCPServerRegistry::FilterRegisteredServers - mode %d results %s", static_cast<int>(mode),
              Loggable(out).c_str());
  return count;
}

bool MCPServerRegistry::IsServerExecCompliant(MCPServer& record, std::string& reason) const {
  const MCPServerInfo& info = record.GetInfo();
  auto error = [&](const std::string& text) {
    reason += text + ".  ";
    QEL_LOG_ERROR("MCPServerRegistry::IsServerExecCompliant - %s", text.c_str());
    return false;
  };
  // Cleared before any test, so that a failed check cannot leave the path of an earlier successful
  // one behind.
  record.SetVerifiedCommandPath(std::string());
  // An entry without a command, such as a url server, has no executable to verify; it passes with
  // an empty verified path.
  if (info.command.empty()) return true;
  // Resolved once, in the launch's own order; the launch starts this file.
  std::string resolved = MCPServer::ResolveExecutable(info.command, info.installPath);
  // Affects only the wording of the messages, not the verdict.
  const bool relative = IsRelativePath(Utf8ToWideString(info.command));
  if (resolved.empty())
    return error("Error: " + info.name + " MCP server executable not found: " + info.command + (relative ? " " : ""));
  if (relative)
    QEL_LOG_DEV("MCPServerRegistry::IsServerExecCompliant - %s uses relative command '%s', resolved to '%s'",
                info.name.c_str(), info.command.c_str(), resolved.c_str());
  if (!Client().VerifyExecutableCertificate(info.command, resolved, info.sigcheck, info.publisherName))
    return error("Error: " + info.name + " MCP server executable is not code signed or trusted");
  record.SetVerifiedCommandPath(resolved);
  return true;
}

// Answers from the cache when it can, and caches a refusal just like a success. A server refused
// because its executable was missing therefore stays refused until UpdateServer resets the cache
// or the server is registered anew. An unknown name is not compliant.
bool MCPServerRegistry::IsServerCompliantForLaunch(const std::string& name) {
  MCPServer* record = GetServer(name);
  if (!record) return false;
  if (record->HasComplianceResult()) {
    QEL_LOG_DEV("MCPServerRegistry::IsServerCompliantForLaunch - Using cached compliance result for %s: %s",
                name.c_str(), record->GetComplianceResult() ? "COMPLIANT" : "NON-COMPLIANT");
    return record->GetComplianceResult();
  }
  QEL_LOG_DEV("MCPServerRegistry::IsServerCompliantForLaunch - Performing one-time compliance check for %s",
              name.c_str());
  std::string reason;
  bool ok = IsServerExecCompliant(*record, reason);
  record->SetComplianceResult(ok);
  if (ok)
    QEL_LOG_DEV("MCPServerRegistry::IsServerCompliantForLaunch - %s MCP Server is compliant for launch", name.c_str());
  else
    QEL_LOG_ERROR("MCPServerRegistry::IsServerCompliantForLaunch - %s MCP Server does not meet requirements for "
                  "launch: %s",
                  name.c_str(), reason.c_str());
  return ok;
}

// Gives null for an unknown name. The pointer leads into the map, so it must not be used once the
// server has been removed.
const MCPServer* MCPServerRegistry::GetServer(const std::string& name) const {
  auto it = servers.find(name);
  return it == servers.end() ? nullptr : &it->second;
}

MCPServer* MCPServerRegistry::GetServer(const std::string& name) {
  auto it = servers.find(name);
  return it == servers.end() ? nullptr : &it->second;
}

// The visitor may change a record but must not remove servers: erasing the visited one would
// invalidate the iterator that the loop stands on.
void MCPServerRegistry::ForEachServer(const std::function<void(const std::string&, MCPServer*)>& visit) {
  for (auto& [name, record] : servers) visit(name, &record);
}

// The visitor may change the registry, as the "remove" push does, but must leave `list` alone,
// since the entries are read from it during the loop. The return value counts the entries visited,
// not those the visitor accepted.
int MCPServerRegistry::ForEachServerEntry(const JsonValue& list,
                                          const std::function<void(const std::string&, const JsonValue&)>& visit) {
  if (!list.HasMember(kServers)) return 0;
  const JsonValue& entries = list.Get(kServers);
  std::vector<std::string> names = entries.MemberNames();
  for (const std::string& name : names) visit(name, entries.Get(name));
  return static_cast<int>(names.size());
}

// ---- Discovery ----

bool MCPServerRegistry::ConvertWEXOServerInfo(JsonValue& result, std::string& text) const {
  // `text` works in both directions: it brings in the response and, on failure, takes out the
  // error message that DiscoverServersFromWEXO reports.
  QEL_LOG_DEV("MCPServerRegistry::ConvertWEXOServerInfo - Converting WEXO response");
  JsonValue converted = EmptyList();
  JsonValue packages;
  if (!packages.Parse(text)) {
    text = "Error: Unable to convert WEXO QueryLocalMCPServers response to JSON: " + text + ": ";
    return false;
  }
  if (!packages.IsArray()) {
    text = "Error: Invalid schema from WEXO QueryLocalMCPServers\n " + text + ": ";
    return false;
  }
  const std::string maker = WideToUtf8String(GetMakerSignerName());
  // The response has been parsed by now; from here on the string collects the errors of the single
  // packages.
  text.clear();
  int count = 0;
  for (size_t i = 0; i < packages.Size(); ++i) {
    const JsonValue& package = packages.At(static_cast<int>(i));
    std::string label = package.HasMember("name") ? package.Get("name").AsStdString() : "package index " + std::to_string(i);
    if (!package.HasMember(kServers)) {
      text += "Error: Missing server list from WEXO QueryLocalMCPServers " + label + ": ";
      continue;
    }
    if (!package.HasMember("status")) {
      text += "Error: Missing status from WEXO QueryLocalMCPServers " + label + ": ";
      continue;
    }
    const std::string statusText = package.Get("status").AsStdString();
    int status = 0;
    // Parsing by hand allows a bad status to skip just its own package. out_of_range is caught
    // first because the general handler below would catch it as well. Note that stoi stops at the
    // first non-digit, so "3x" reads as 3.
    try {
      status = std::stoi(statusText);
    } catch (const std::out_of_range& e) {
      text += "Error: Out of range status from WEXO QueryLocalMCPServers " + label + " " + statusText + " " + e.what() +
              ": ";
      continue;
    } catch (const std::exception& e) {
      text += "Error: Invalid status from WEXO QueryLocalMCPServers " + label + " " + statusText + " " + e.what() + ": ";
      continue;
    }
    const JsonValue& publisher = package.Get("publisher");
    const JsonValue& entries = package.Get(kServers);
    for (const std::string& name : entries.MemberNames()) {
      if (converted.Get(kServers).HasMember(name)) continue;  // the first package wins
      JsonValue entry = entries.Get(name);
      // The status belongs to the package, so each of its servers receives the same one.
      entry["status"] = status;
      if (package.HasMember("publisher")) {
        // Either sign is enough for the maker's check: a publisher name equal to the maker's
        // signer name, or "thirdParty" given as false. A package without a publisher gets no
        // "sigcheck" from here.
        bool maker_ = publisher.Get("name").AsStdString() == maker || publisher.Get("thirdParty").AsStdString() == "false";
        entry["sigcheck"] = maker_ ? "vorn" : "3p";
        if (publisher.HasMember("name")) entry["publisherName"] = publisher.Get("name");
      }
      if (package.HasMember("installPath")) entry["installPath"] = package.Get("installPath");
      converted[kServers][name] = entry;
    }
    // Counts packages rather than servers, so a package whose server list is empty still counts as
    // converted.
    ++count;
  }
  // One package that converted is enough; the others' errors are dropped.
  if (count > 0) text.clear();
  result = converted;
  return count > 0;
}

// Starts the installer interface within a time limit, queries it, closes it and converts the
// answer. On failure `result` is an empty list plus status and code, which DiscoverAllServers
// keeps for its report. A timeout is flagged separately, since the caller then retains the servers
// known from earlier rounds.
bool MCPServerRegistry::DiscoverServersFromWEXO(const std::string& productLine, const std::string& release,
                                                JsonValue& result, bool* timedOut) const {
  QEL_LOG_DEV("MCPServerRegistry::DiscoverServersFromWEXO - Start");
  if (timedOut) *timedOut = false;
  result = EmptyList();
  auto failure = [&result](const std::string& text, int code) {
    result["status"] = text;
    result["_returnCode"] = code;
    QEL_LOG_ERROR("MCPServerRegistry::DiscoverServersFromWEXO - %s %d", text.c_str(), code);
    return false;
  };
  DependencyContainer* container = DependencyContainer::GetInstance();
  MCPClientUtil& client = container->GetClientUtil();
  InstallerStartup::Outcome init =
      container->GetInstallerStartup().Run(&client, productLine, release, wexoInitTimeoutMs);
  if (init.result == InstallerStartup::kTimedOut) {
    // A failure of this source for this round: what it delivered before stays.
    if (timedOut) *timedOut = true;
    return failure("WEXO Init timed out: " + std::to_string(wexoInitTimeoutMs) +
                       "ms, please check WEXO TessaronDesktopService.log for possible issues",
                   1);
  }
  if (init.result == InstallerStartup::kThrew)
    return failure(init.unknownException ? "WEXO Init exception - unknown" : "WEXO Init exception " + init.exception, 1);
  // Code 3 has a message of its own; 0 and 2 both let the query go ahead, and any other code ends
  // the attempt.
  if (init.code == 3) return failure("WEXO not installed: ", 3);
  if (init.code != 0 && init.code != 2) return failure("WEXO Init failed: ", init.code);
  try {
    QEL_LOG_DEV("MCPServerRegistry::DiscoverServersFromWEXO - Attempting to invoke WEXO Query API");
    std::string text;
    int q = client.QueryLocalMCPServers(text);
    if (q != 0 && q != 103) {
      // Called for its effect on `result` and not returned yet, because the interface still has to
      // be closed. If closing fails too, that is only logged and the query's error remains the
      // reported one.
      failure("WEXO QueryLocalMCPServers failed: ", q);
      int u = client.UninitializeWEXO();
      if (u != 0) QEL_LOG_ERROR("MCPServerRegistry::DiscoverServersFromWEXO - WEXO UnInit failed: %d", u);
      return false;
    }
    // Closing comes before conversion, which needs nothing more than the text already received.
    int u = client.UninitializeWEXO();
    if (u != 0) return failure("WEXO UnInit failed: ", u);
    // 103 counts as success with an empty list, so servers that WEXO delivered earlier are not
    // protected the way they are after a timeout.
    if (q == 103) {
      QEL_LOG_INFO("MCPServerRegistry::DiscoverServersFromWEXO - No servers found from WEXO");
      QEL_LOG_DEV("MCPServerRegistry::DiscoverServersFromWEXO - Completed Successfully");
      return true;
    }
    if (!ConvertWEXOServerInfo(result, text)) {
      // Drops whatever the conversion put there, so that a failure does not hand over entries.
      result = EmptyList();
      return failure(text, 2);
    }
    QEL_LOG_DEV("MCPServerRegistry::DiscoverServersFromWEXO - Completed Successfully");
    return true;
  } catch (const std::exception& e) {
    return failure(std::string("WEXO Init exception ") + e.what(), 1);
  } catch (...) {
    return failure("WEXO Init exception - unknown", 1);
  }
}

// Asks no outside source: it reads back the registered entries tagged Product, provided the last
// "add" or "replace" push succeeded. Otherwise it returns false and leaves `result` untouched.
bool MCPServerRegistry::DiscoverServersFromProduct(JsonValue& result) const {
  QEL_LOG_DEV("MCPServerRegistry::DiscoverServersFromProduct - Start");
  if (!productServersPresent) {
    QEL_LOG_DEV("MCPServerRegistry::DiscoverServersFromProduct - No servers updated from product");
    return false;
  }
  FilterRegisteredServers(Product, result);
  JsonValue& entries = result[kServers];
  // An entry shared with WEXO may hold the installer's status, which is not the product's to
  // deliver.
  for (const std::string& name : entries.MemberNames()) entries[name].RemoveMember("status");
  if (result.Get(kServers).IsNull()) result[kServers].SetEmptyObject();
  QEL_LOG_DEV("MCPServerRegistry::DiscoverServersFromProduct - Completed Successfully");
  return true;
}

bool MCPServerRegistry::MergeSourceList(JsonValue& merged, const JsonValue& list, const char* label, RegisterMode mode) {
  JsonValue validation;
  if (!ValidateServerList(list, validation)) {
    QEL_LOG_WARN("MCPServerRegistry::DiscoverAllServers - Response validation failed, skipping %s servers", label);
    QEL_LOG_DEBUG("MCPServerRegistry::DiscoverAllServers - Invalid %s response: %s", label,
                  validation.ToStdString().c_str());
    return false;
  }
  MergeServerEntries(merged[kServers], list.Get(kServers), mode);
  QEL_LOG_DEV("MCPServerRegistry::DiscoverAllServers - Successfully merged %s servers", label);
  return true;
}

// The flags go both ways: on entry they say which source answered, on return which of those also
// had a valid list. The return value counts the lists merged.
int MCPServerRegistry::MergeDiscoveryResults(JsonValue& merged, const JsonValue& list1, const JsonValue& list2,
                                             bool& ok1, bool& ok2) {
  int n = 0;
  // The flag is tested before the assignment, so the list of a source that failed is not looked
  // at. WEXO goes first, which means the product's entry is merged over the installer's where both
  // have the name.
  if (ok1 && (ok1 = MergeSourceList(merged, list1, "WEXO", WEXO))) ++n;
  if (ok2 && (ok2 = MergeSourceList(merged, list2, "Product", Product))) ++n;
  if (merged.Get(kServers).IsNull()) merged[kServers].SetEmptyObject();
  return n;
}

int MCPServerRegistry::DiscoverAllServers(const std::string& productLine, const std::string& release,
                                          JsonValue& merged) {
  merged = EmptyList();
  discoveryResults = JsonValue();
  JsonValue result1, result2;
  bool timedOut = false;
  bool ok1 = DiscoverServersFromWEXO(productLine, release, result1, &timedOut);
  if (ok1)
    QEL_LOG_DEV("MCPServerRegistry::DiscoverAllServers - %s discovery succeeded", "WEXO");
  else
    QEL_LOG_WARN("MCPServerRegistry::DiscoverAllServers - %s discovery failed, continuing with other sources", "WEXO");
  bool ok2 = DiscoverServersFromProduct(result2);
  if (ok2)
    QEL_LOG_DEV("MCPServerRegistry::DiscoverAllServers - %s discovery succeeded", "Product");
  else
    QEL_LOG_WARN("MCPServerRegistry::DiscoverAllServers - %s discovery failed, continuing with other sources",
                 "Product");
  // Stored before the first possible return, so the report of each source is available even when
  // both failed.
  discoveryResults["WEXO_Discovery"] = result1;
  discoveryResults["Product_Discovery"] = result2;
  if (!ok1 && !ok2) {
    QEL_LOG_ERROR("MCPServerRegistry::DiscoverAllServers - All discovery sources failed");
    return 9;
  }
  QEL_LOG_DEV("MCPServerRegistry::DiscoverAllServers - At least one source succeeded, processing results");
  int n = MergeDiscoveryResults(merged, result1, result2, ok1, ok2);
  if (timedOut) {
    // The installer did not answer in time: keep what it delivered before,
    // so the differential update does not remove it.
    JsonValue kept;
    FilterRegisteredServers(WEXO, kept);
    // Only missing names are filled in; one that the product has just delivered keeps its merged
    // entry. The copies bring their stored "registerMode" along, so no tagging is needed.
    JsonValue& target = merged[kServers];
    for (const std::string& name : kept.Get(kServers).MemberNames())
      if (!target.HasMember(name)) target[name] = kept.Get(kServers).Get(name);
  }
  // Comes down to one required source. If the product has pushed servers, its list must be valid
  // and WEXO may fail; if it has not, WEXO must have delivered. Product present, ok1 false and ok2
  // true gives 0.
  if ((ok2 || !productServersPresent) && (ok1 || productServersPresent)) {
    QEL_LOG_DEV("MCPServerRegistry::DiscoverAllServers - Completed successfully with %d sources", n);
    return 0;
  }
  QEL_LOG_ERROR("MCPServerRegistry::DiscoverAllServers - discovery sources had invalid responses (product=%s wexo=%s)",
                ok2 ? "valid" : "invalid", ok1 ? "valid" : "invalid");
  return 2;
}

// Applies a list sent by the product: "add" leaves the other servers alone, "remove" takes out the
// named ones, and any other action, including an unknown one, replaces the product's servers.
// Whatever the outcome, `out` receives the current list without internal and credential members.
bool MCPServerRegistry::PushDiscoveryFromProduct(const JsonValue& message, JsonValue& out) {
  const std::string action = message.HasMember("_action") ? message.Get("_action").AsStdString() : "replace";
  QEL_LOG_DEV("MCPServerRegistry::PushDiscoveryFromProduct - Processing with action: %s for %s", action.c_str(),
              Loggable(message).c_str());
  bool result = false;
  JsonValue validation;
  if (action == "add") {
    QEL_LOG_DEV("MCPServerRegistry::PushDiscoveryFromProduct - Start adding servers");
    if (!ValidateServerList(message, validation)) {
      QEL_LOG_ERROR("MCPServerRegistry::PushDiscoveryFromProduct - Invalid server info");
    } else {
      JsonValue list = message;
      JsonValue& entries = list[kServers];
      for (const std::string& name : entries.MemberNames()) entries[name].RemoveMember("status");
      if (list.Get(kServers).IsNull()) list[kServers].SetEmptyObject();
      updatesAllowed = true;
      defaultRegisterMode = Product;
      int code = RegisterServers(list);
      updatesAllowed = false;
      if (code != 0) QEL_LOG_ERROR("MCPServerRegistry::PushDiscoveryFromProduct - Failed to add/update servers");
      productServersPresent = code == 0;
      QEL_LOG_DEV("MCPServerRegistry::PushDiscoveryFromProduct - %s added servers from product",
                  code == 0 ? "Successfully" : "Unsuccessfully");
      result = code == 0;
    }
  } else if (action == "remove") {
    QEL_LOG_DEV("MCPServerRegistry::PushDiscoveryFromProduct - Start removing servers");
    if (!ValidateServerList(message, validation)) {
      QEL_LOG_ERROR("MCPServerRegistry::PushDiscoveryFromProduct - Invalid server list format");
    } else {
      size_t removed = 0, total = 0;
      // A refused name does not stop the rest, but success needs all of them: 2 removed of 3 gives
      // false, while an empty list gives true. Servers tagged WEXO are among those
      // UnregisterServer refuses.
      ForEachServerEntry(message, [&](const std::string& name, const JsonValue&) {
        ++total;
        if (UnregisterServer(name) == 0) {
          ++removed;
          QEL_LOG_DEV("MCPServerRegistry::PushDiscoveryFromProduct - Removed server: %s", name.c_str());
        } else {
          QEL_LOG_WARN("MCPServerRegistry::PushDiscoveryFromProduct - Failed to remove server: %s", name.c_str());
        }
      });
      QEL_LOG_DEV("MCPServerRegistry::PushDiscoveryFromProduct - %s removed servers from product (removed %zu/%zu "
                  "servers)",
                  removed == total ? "Successfully" : "Unsuccessfully", removed, total);
      result = removed == total;
    }
  } else {
    QEL_LOG_DEV("MCPServerRegistry::PushDiscoveryFromProduct - Start replacing servers");
    JsonValue merged = EmptyList();
    JsonValue installer;
    // The differential update removes whatever its list lacks, so the installer's servers must be
    // put back into it first. With w from WEXO and p1 and p2 from the product, pushing p2 and p3
    // yields w, p2 and p3, and p1 is removed.
    FilterRegisteredServers(WEXO, installer);
    JsonValue pushed = message;
    // A push without a server list is taken as "no servers" and clears those that only the product
    // registered. "add" and "remove" treat the same message as invalid.
    if (pushed.Get(kServers).IsNull()) pushed[kServers].SetEmptyObject();
    // Both start as true because nothing was queried here; MergeDiscoveryResults clears the flag
    // of a list that fails validation, and the registry is then left as it is.
    bool ok1 = true, ok2 = true;
    MergeDiscoveryResults(merged, installer, pushed, ok1, ok2);
    if (!ok1 || !ok2) {
      QEL_LOG_ERROR("MCPServerRegistry::PushDiscoveryFromProduct - discovery sources had invalid responses "
                    "(product=%s wexo=%s)",
                    ok2 ? "valid" : "invalid", ok1 ? "valid" : "invalid");
    } else {
      QEL_LOG_DEV("MCPServerRegistry::PushDiscoveryFromProduct - Completed merge");
      int code = RegisterAndUpdateServers(merged);
      if (code != 0)
        QEL_LOG_ERROR("MCPServerRegistry::PushDiscoveryFromProduct - Update/Register failed, keeping existing servers "
                      "running");
      productServersPresent = code == 0;
      QEL_LOG_DEV("MCPServerRegistry::PushDiscoveryFromProduct - %s replaced servers from product",
                  code == 0 ? "Successfully" : "Unsuccessfully");
      result = code == 0;
    }
  }
  GetCompleteServerList(out);
  return result;
}

}  // namespace Tessaron::QELDesktopSDK
