#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/analytics/ComponentEvent.h"
#include "core/analytics/Facet.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/QELString.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/StdMutex.h"

namespace Tessaron::QELDesktopSDK {

// Reports assistant-panel commands and web-dialog open/close as "waypoint"
// component events, and keeps per SDK session how long the panel was open
// ("TessaronAssistantAnalytics", order 106).
class TessaronAssistantAnalytics : public Singleton {
 public:
  static TessaronAssistantAnalytics* GetInstance(int mode = kGetOrCreate);

  TessaronAssistantAnalytics() = default;
  ~TessaronAssistantAnalytics() override = default;

  virtual QELString GetSessionId();
  // Sends with the SDK session id (or the parent session id of the data's
  // "product_meta"); 3 when there is none.
  virtual int TrackEvent(Facet::Core& event, const JsonValue* data);

  int SendEvent(ComponentEvent& event);

  void StartTimer();
  void StopTimer();
  double GetElapsedSeconds();

  int GenerateAssistantStateEvent(const QELString& apiName, std::int64_t durationMs, const QELString& state,
                                  const JsonValue* location, const JsonValue* apiParameters);
  int GenerateQelWebDialogStateEvent(const JsonValue& parameters);

  static std::string JsonToTrimmedText(const JsonValue& value);

 protected:
  // Nanoseconds since the epoch; the open time is measured on this clock.
  virtual std::int64_t NowNs();

 private:
  struct SessionRecord {
    bool open = false;
    std::int64_t start = 0;
    double accumulated = 0.0;
  };
  std::map<std::string, SessionRecord> sessions_;
  StdMutex lock_;
};

}  // namespace Tessaron::QELDesktopSDK
