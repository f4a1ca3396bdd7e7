/*
 * Reports the state of the assistant and of web dialogs as waypoint events, and measures how long
 * the assistant has been open in each session. StartTimer() and StopTimer() keep a record per
 * session id under lock_, and GetElapsedSeconds() reads it for the open time in the assistant's
 * events. Events go out either through TrackEvent() here, which needs a session id, or straight
 * through QELSDKAnalyticsTracker, which is not given one. Both Generate methods build their
 * attributes first and choose the route last.
 */
#include "core/analytics/TessaronAssistantAnalytics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "core/analytics/QELSDKAnalyticsTracker.h"
#include "core/analytics/TrackCoreEvent.h"
#include "core/runtime/HostNotifier.h"
#include "core/runtime/Logger.h"
#include "core/runtime/ReturnCodes.h"
#include "core/runtime/SystemUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

constexpr const char* kParentSessionKey = "ADDIN_PARENT_SESSIONID";

// The parent session id as text: a string as it is, any other value as its
// 64-bit integer in decimal.
std::string ParentSessionId(const JsonValue& productMeta) {
  // Callers check that the key exists first. The number branch gives non-empty text in every case,
  // so a missing key could otherwise pass for an id.
  const JsonValue& id = productMeta.Get(kParentSessionKey);
  if (id.IsString()) return id.TextRef();
  return std::to_string(id.AsInt64());
}

// A location counts only with all four members present. Their values are not checked.
bool HasFullRect(const JsonValue& location) {
  return location.AsBool() && location.HasMember("left") && location.HasMember("top") &&
         location.HasMember("width") && location.HasMember("height");
}

// Numbers, objects and missing members become empty text.
std::string TextOf(const JsonValue& value) { return value.IsString() ? value.TextRef() : std::string(); }

// Seconds truncated to whole milliseconds, as "%.3f". The open time is
// whole nanoseconds, so round to those first: 1.001 s, held as 1.000999...,
// must not lose a millisecond.
std::string FormatSeconds(double seconds) {
  // NaN or infinity has no usable integer form, so it is reported as "0.000".
  if (!std::isfinite(seconds)) seconds = 0;
  // 9.0e9 seconds are 9.0e18 nanoseconds, just below the 64-bit limit of about 9.22e18.
  seconds = std::clamp(seconds, -9.0e9, 9.0e9);  // keeps the nanoseconds in range
  const long long ns = std::llround(seconds * 1e9);
  // Integer division truncates: 1.0019999 s is 1001999900 ns, then 1001 ms, and prints as "1.001".
  const long long ms = ns / 1000000;
  char text[64];
  std::snprintf(text, sizeof(text), "%.3f", static_cast<double>(ms) / 1000.0);
  return text;
}

}  // namespace

TessaronAssistantAnalytics* TessaronAssistantAnalytics::GetInstance(int mode) {
  return GetSingleton<TessaronAssistantAnalytics>(mode, "TessaronAssistantAnalytics", 106);
}

QELString TessaronAssistantAnalytics::GetSessionId() { return QELString(HostNotifier().SessionId()); }

std::int64_t TessaronAssistantAnalytics::NowNs() { return GetTimeNow(TimeUnit::Nanoseconds); }

int TessaronAssistantAnalytics::TrackEvent(Facet::Core& event, const JsonValue* data) {
  std::string id = GetSessionId().ToStdString();
  // The host's session id wins. The parent session in product_meta is a fallback, used when the
  // host has none.
  if (id.empty() && data && data->Get("product_meta").HasMember(kParentSessionKey))
    id = ParentSessionId(data->Get("product_meta"));
  if (id.empty()) return 3;
  // An empty data object is passed on as null, so it adds nothing to the event.
  return TrackCoreEvent(QELString(id), event, data && data->Size() > 0 ? data : nullptr);
}

int TessaronAssistantAnalytics::SendEvent(ComponentEvent& event) {
  event.Finish();
  return TrackEvent(event, &event.GetExtra());
}

void TessaronAssistantAnalytics::StartTimer() {
  const std::string id = GetSessionId().ToStdString();
  if (id.empty()) return;
  // The session id is fetched before the lock is taken, so the host is not called while lock_ is
  // held. StopTimer() and GetElapsedSeconds() keep the same order.
  StdMutexLock lock(&lock_);
  SessionRecord& record = sessions_[id];
  // A second start while the timer runs keeps the first start time, so the time already counted is
  // not lost.
  if (record.open) return;
  record.open = true;
  record.start = NowNs();
}

void TessaronAssistantAnalytics::StopTimer() {
  const std::string id = GetSessionId().ToStdString();
  if (id.empty()) return;
  StdMutexLock lock(&lock_);
  SessionRecord& record = sessions_[id];
  // A repeated stop finds the timer closed and adds nothing.
  if (!record.open || record.start < 1) return;
  // Adds to the earlier periods: open for 2 s and later for 3 s gives 5 s for the session.
  record.accumulated += static_cast<double>(NowNs() - record.start) / 1e9;
  record.open = false;
  record.start = 0;
}

double TessaronAssistantAnalytics::GetElapsedSeconds() {
  const std::string id = GetSessionId().ToStdString();
  if (id.empty()) return 0.0;
  StdMutexLock lock(&lock_);
  // Uses find and not [], so asking for the time does not create a record for an unknown session.
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return 0.0;
  double seconds = it->second.accumulated;
  // A timer still running counts up to now, without being stopped or changed.
  if (it->second.open) seconds += static_cast<double>(NowNs() - it->second.start) / 1e9;
  return seconds;
}

std::string TessaronAssistantAnalytics::JsonToTrimmedText(const JsonValue& value) {
  if (value.IsFalse()) return std::string();
  std::string text = value.ToStdString(true);
  // The cast matters because std::isspace is undefined for negative values, which a plain char can
  // hold in UTF-8 text.
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t begin = 0;
  while (begin < text.size() && isSpace(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && isSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

int TessaronAssistantAnalytics::GenerateAssistantStateEvent(const QELString& apiName, std::int64_t durationMs,
                                                            const QELString& state, const JsonValue* location,
                                                            const JsonValue* apiParameters) {
  // Checked before anything is built. The timer also depends on the session id, so without one the
  // open time would read as zero.
  if (GetSessionId().IsEmpty()) return kRcInvalidArgs;
  ComponentEvent event;
  event.SetDuration(durationMs);
  JsonValue attributes;
  if (!state.IsEmpty()) attributes["state"] = JsonValue(state);
  if (!apiName.IsEmpty()) attributes["api_name"] = JsonValue(apiName);
  attributes["open_elapsed_time"] = JsonValue(FormatSeconds(GetElapsedSeconds()));
  // An incomplete rectangle leaves the attribute out, whereas the dialog event below writes "{}"
  // instead.
  if (location && HasFullRect(*location)) attributes["location"] = JsonValue(JsonToTrimmedText(*location));
  if (apiParameters && apiParameters->AsBool())
    attributes["api_parameters"] = JsonValue(JsonToTrimmedText(*apiParameters));
  event.SetComponent("assistant_state", "waypoint", &attributes);
  return SendEvent(event);
}

// Picks the route by two things: whether the parameters carry lumaris_analytics_data, and whether
// the state is "close". With that data, the event goes to the tracker with the data attached.
// Without it, a close goes to the tracker alone, and any other state goes through SendEvent() and
// needs a session.
int TessaronAssistantAnalytics::GenerateQelWebDialogStateEvent(const JsonValue& parameters) {
  const std::string state = TextOf(parameters.Get("state"));
  const std::int64_t duration = parameters.Get("duration").AsInt64();
  const JsonValue& location = parameters.Get("location");
  const JsonValue& lumarisData = parameters.Get("lumaris_analytics_data");
  const JsonValue& meta = lumarisData.Get("product_meta");
  const bool hasMeta = meta.IsObject() && meta.Size() > 0;

  std::string id = GetSessionId().ToStdString();
  if (id.empty() && hasMeta && meta.HasMember(kParentSessionKey)) {
    id = ParentSessionId(meta);
    if (!id.empty())
      QEL_LOG_DEBUG("GenerateQelWebDialogStateEvent: session_id from lumaris_analytics_data.product_meta.ADDIN_PARENT_SESSIONID");
  }
  // A close is let through without a session, so the end of a dialog is still reported. An "open"
  // with neither session nor product_meta stops here.
  if (!hasMeta && id.empty() && state != "close") {
    QEL_LOG_WARN("GenerateQelWebDialogStateEvent: missing session_id (no SDK session); state=%s", state.c_str());
    return kRcInvalidArgs;
  }

  ComponentEvent event;
  event.SetDuration(duration);
  JsonValue attributes;
  attributes["state"] = JsonValue(state);
  attributes["api_name"] = JsonValue("displayWebDialog");
  attributes["dialog_display_at"] = JsonValue(TextOf(parameters.Get("dialog_display_at")));
  attributes["url"] = JsonValue(TextOf(parameters.Get("url")));
  attributes["location"] = JsonValue(HasFullRect(location) ? JsonToTrimmedText(location) : std::string("{}"));
  attributes["dialog_type"] = JsonValue(TextOf(parameters.Get("dialog_type")));
  attributes["no_title"] = JsonValue(TextOf(parameters.Get("no_title")));
  event.SetComponent("QelWebDialog", "waypoint", &attributes);

  if (lumarisData.Size() == 0) {
    // Sent straight to the tracker, because TrackEvent() of this class would refuse a close that
    // has no session id.
    if (state == "close") {
      QEL_LOG_DEBUG("GenerateQelWebDialogStateEvent: QELSDKAnalyticsAPI::TrackEvent (close); state=%s", state.c_str());
      event.Finish();
      return QELSDKAnalyticsTracker::TrackEvent(event, nullptr);
    }
    QEL_LOG_DEBUG("GenerateQelWebDialogStateEvent: SendAnalyticsData; state=%s", state.c_str());
    // With no lumaris data there is no product_meta either, so the check above has already turned
    // away calls without a session id.
    return SendEvent(event);
  }
  JsonValue more;
  // Wrapped under its own key, so the receiver finds it as _moreData.lumaris_analytics_data.
  more["lumaris_analytics_data"] = lumarisData;
  QEL_LOG_DEBUG("GenerateQelWebDialogStateEvent: QELSDKAnalyticsAPI::TrackEvent with lumaris_analytics_data; state=%s",
                state.c_str());
  event.Finish();
  return QELSDKAnalyticsTracker::TrackEvent(event, &more);
}

}  // namespace Tessaron::QELDesktopSDK
