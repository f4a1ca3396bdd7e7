/*
 * Stands in for the host, its services and its UI so tests can drive the library and then check
 * what it asked for. The fakes note calls under a mutex, since the library may call from other
 * threads, and answer from fields the test sets beforehand. The host side is a pair of plain C
 * functions that reach their state through one process-wide object. HostSession ties these
 * together: it installs the fakes, starts the library, and undoes both in the reverse sense.
 */
#include "core/host/testsupport_HostFakes.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/host/Exports.h"
#include "platform/win32/win32.h"

namespace qeltest {

void CallRecorder::Record(const std::string& call) {
  std::lock_guard<std::mutex> lk(m);
  calls.push_back(call);
}
// Returns a copy, so a test can walk the list while other threads go on recording.
std::vector<std::string> CallRecorder::Calls() {
  std::lock_guard<std::mutex> lk(m);
  return calls;
}
// Appends to calls directly because Record would lock the same non-recursive mutex again. The key
// joins scope and name: scope 1 with "LogLevel" looks up "1:LogLevel", the entry SetUp sets to 6.
int FakeServices::GetInt(const char* name, int scope, int defaultValue) {
  std::lock_guard<std::mutex> lk(m);
  calls.push_back(std::string("GetInt:") + name);
  auto it = ints.find(std::to_string(scope) + ":" + name);
  return it == ints.end() ? defaultValue : it->second;
}
void FakeServices::SetInt(const char* name, int value, int scope) {
  std::lock_guard<std::mutex> lk(m);
  ints[std::to_string(scope) + ":" + name] = value;
}
LogTarget* FakeServices::CreateLogFileTarget() {
  Record("CreateLogFileTarget");
  return nullptr;
}
void FakeServices::SetTimerManualMode() { Record("SetTimerManualMode"); }
// The message is recorded before the lookup, so unanswered ones (code 8) appear too, with the data
// as it was before a handler changed it. The handler is copied and run after the lock is released,
// so it may call back into this fake without deadlock.
int FakeServices::SendSiblingMessage(const std::string& prefix, const std::string& name, JsonValue& data) {
  std::function<int(JsonValue&)> f;
  {
    std::lock_guard<std::mutex> lk(m);
    siblingSent.emplace_back(prefix + name, data.ToStdString());
    auto it = sibling.find(prefix + name);
    if (it == sibling.end()) return 8;
    f = it->second;
  }
  return f(data);
}
int FakeServices::SendProductMessageToSession(const std::string& sessionId, const JsonValue& message) {
  std::lock_guard<std::mutex> lk(m);
  productSent.emplace_back(sessionId, message.ToStdString());
  return 0;
}
std::string FakeServices::GetAccessToken(const JsonValue&) {
  std::lock_guard<std::mutex> lk(m);
  return accessToken;
}
void FakeServices::SetCachedAccessToken(const JsonValue& token) {
  std::lock_guard<std::mutex> lk(m);
  cachedToken = token;
}
// The answer comes from the flag alone; id is 0 even when a thread is reported.
bool FakeServices::FindProductUIThread(std::uint32_t& id) {
  id = 0;
  return hasUiThread;
}
bool FakeServices::IsCurrentThread(std::uint32_t id) { return id == GetCurrentThreadId(); }
int FakeServices::CallAfterHostUIThreadProbe(const std::function<int()>& work) {
  Record("CallAfterHostUIThreadProbe");
  return work();
}
// An unset work record gives 7 even when the flag is on, and the attempt is recorded either way.
int FakeServices::RunOnUIThread(InOutArg* request, CallbackRecord work) {
  Record("RunOnUIThread");
  return uiThreadTakesRequests && work.IsSet() ? work.Invoke(request) : 7;
}
// Without "productLineName" it fails and leaves product untouched.
bool FakeServices::BuildProductInfo(const JsonValue& params, JsonValue& product) {
  if (!params.HasMember("productLineName")) return false;
  product["productLineName"] = params.Get("productLineName");
  return true;
}
std::string FakeServices::DataFolder() {
  std::lock_guard<std::mutex> lk(m);
  return dataFolder;
}
// Binary mode keeps line endings as they are on disk. If the file cannot be opened, text keeps its
// old value.
bool FakeServices::ReadTextFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  text = ss.str();
  return true;
}

namespace {
// Records into its owner, so panel calls and the other fake calls share one sequence. The owner is
// a plain pointer and must outlive the panel.
class FakePanel : public IAssistantPanel {
 public:
  explicit FakePanel(FakeEntryPoints* owner) : owner_(owner) {}
  int CallHandler(const std::string& name, InOutArg&) override {
    owner_->Record("Panel:" + name);
    return name == "known" ? 0 : 2;
  }
  // The comma operator records first, then yields the configured result, so a failing broadcast is
  // still listed.
  int BroadcastUserConsent() override { return owner_->Record("BroadcastUserConsent"), owner_->broadcastResult; }
  int BroadcastGroupInfo(const JsonValue&) override {
    return owner_->Record("BroadcastGroupInfo"), owner_->broadcastResult;
  }
  int BroadcastAccessToken(const JsonValue&) override { return owner_->Record("BroadcastAccessToken"), 0; }
  int SendMessageToAssistant(const char* kind, const JsonValue& m) override {
    return owner_->Record(std::string("SendMessageToAssistant:") + kind + ":" + m.ToStdString()), 0;
  }
  int ReplyToUI(const JsonValue&, const JsonValue&) override { return owner_->Record("ReplyToUI"), 0; }
  int Destroy() override { return owner_->Record("Destroy"), 0; }

 private:
  FakeEntryPoints* owner_;
};
}  // namespace

std::unique_ptr<IAssistantPanel> FakeEntryPoints::CreatePanel() {
  Record("CreatePanel");
  return std::make_unique<FakePanel>(this);
}
// Goes into dialogs and not into calls, so a test looking through Calls() will not find it.
int FakeEntryPoints::DisplayWebDialog(const WebDialogRequest& request) {
  std::lock_guard<std::mutex> lk(m);
  dialogs.push_back(request);
  return 0;
}
int FakeEntryPoints::ReplyToWebPanel(QelWebPanel*, const JsonValue&, const JsonValue&) {
  return Record("ReplyToWebPanel"), 0;
}
int FakeEntryPoints::ReplyToWebDialog(std::uint64_t, const JsonValue&, const JsonValue&) {
  return Record("ReplyToWebDialog"), 0;
}
int FakeEntryPoints::MCPServers(JsonValue& out) {
  Record("MCPServers");
  out["servers"] = 1;
  return 0;
}
// A test's mcpExecute takes over the whole answer; "done" is set only without one.
int FakeEntryPoints::MCPExecute(const JsonValue& args, JsonValue& out) {
  Record("MCPExecute:" + args.ToStdString());
  if (mcpExecute) return mcpExecute(args, out);
  out["done"] = true;
  return 0;
}
int FakeEntryPoints::MCPCancel(const JsonValue& args, JsonValue&) { return Record("MCPCancel"), 0; }
int FakeEntryPoints::MCPToken(const JsonValue&, JsonValue&) { return Record("MCPToken"), 0; }
int FakeEntryPoints::OnUserUpdated() { return Record("MCPOnUserUpdated"), 0; }
int FakeEntryPoints::PushDiscoveryFromProduct(const JsonValue&, JsonValue&) { return Record("Push"), 0; }

// Adds no line break of its own. Count splits the text at line breaks, so the writer has to supply
// them.
void CaptureLog::Write(const std::string& line) {
  std::lock_guard<std::mutex> lk(m_);
  text_ += line;
}
// The level must start the line, while the text may stand anywhere in it. For "ERROR | a a" and
// "INFO | a", Count("ERROR", "a") is 1: a line counts once however often the text occurs.
int CaptureLog::Count(const std::string& level, const std::string& text) {
  std::istringstream in(Text());
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(level + " |", 0) == 0 && line.find(text) != std::string::npos) ++n;
  return n;
}
std::string CaptureLog::Text() {
  std::lock_guard<std::mutex> lk(m_);
  return text_;
}

namespace {
// The reply function is copied under the lock and run outside it, so it may use HostCallback
// itself. The message is stored only after the reply text is ready, so a test woken by cv knows
// that its reply function has finished. Null data is parsed as an empty string.
char* HostProcess(const char* msg, const char* data) {
  HostCallback& h = HostCallback::Get();
  JsonValue parsed;
  parsed.Parse(std::string_view(data ? data : ""));
  std::function<std::string(const std::string&, const JsonValue&)> reply;
  {
    std::lock_guard<std::mutex> lk(h.m);
    reply = h.reply;
  }
  std::string text;
  if (reply) {
    text = reply(msg, parsed);
  } else {
    JsonValue r;
    r["_returnCode"] = JsonValue(0);
    r["echo"] = parsed;
    text = r.ToStdString();
  }
  {
    std::lock_guard<std::mutex> lk(h.m);
    h.messages.push_back({msg, std::move(parsed)});
  }
  h.cv.notify_all();
  // The extra byte holds the terminator: "{}" takes 3 bytes. The buffer comes from malloc because
  // HostFree releases it with free.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}
void HostFree(char* p) {
  HostCallback::Get().freed++;
  std::free(p);
}
}  // namespace

HostCallback& HostCallback::Get() {
  static HostCallback instance;
  return instance;
}
// Clears the reply too, because the object lives for the whole process and would otherwise answer
// the next test's messages.
void HostCallback::Reset() {
  std::lock_guard<std::mutex> lk(m);
  messages.clear();
  reply = nullptr;
  freed = 0;
}
std::vector<HostCallback::Message> HostCallback::Messages() {
  std::lock_guard<std::mutex> lk(m);
  return messages;
}
size_t HostCallback::Count() {
  std::lock_guard<std::mutex> lk(m);
  return messages.size();
}
// Writes the two function addresses as text, since the registration data is JSON and has no
// pointer type.
std::string HostCallback::RegisterData(const std::string& name) {
  std::ostringstream p, f;
  p << reinterpret_cast<void*>(&HostProcess);
  f << reinterpret_cast<void*>(&HostFree);
  JsonValue d;
  d["callback"] = name;
  d["ProcessMessage"] = p.str();
  d["FreeMessage"] = f.str();
  return d.ToStdString();
}

// Fakes, log level and capture target are set before the library starts, so its startup already
// runs against them.
void HostSession::SetUp() {
  useServices_.emplace(services);
  useUi_.emplace(&ui);
  HostCallback::Get().Reset();
  services.ints["1:LogLevel"] = 6;
  Logger::GetInstance(kGetOrCreate)->AddTarget("capture", &log, false);
  ASSERT_EQ(Initialize_QelSDKUI(), 0);
}

// Finalises while the fakes are still installed, so calls made during shutdown do not reach the
// real services.
void HostSession::TearDown() {
  Finalize_QelSDKUI();
  useServices_.reset();
  useUi_.reset();
  HostCallback::Get().Reset();
}

// Needs the library started by SetUp. A failed ASSERT leaves only this helper, and the test body
// carries on.
void HostSession::RegisterHost() {
  ASSERT_EQ(ReplyCode(Send("CallbackRegister", HostCallback::RegisterData("host"))), 0);
}

}  // namespace qeltest
