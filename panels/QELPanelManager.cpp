#include "panels/QELPanelManager.h"

#include <map>
#include <string>

#include "core/host/QelSDKUIMessageHandler.h"
#include "core/net/CoreLibraryMessages.h"
#include "core/net/CurlCommon.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"

namespace Tessaron::QELDesktopSDK {

int QELPanelManager::GetAssistantURL(const JsonValue& args, JsonValue& reply) {
  const std::string version = args.HasMember("assistantVer") ? args.Get("assistantVer").AsStdString() : "";
  std::string base;
  if (ConfigurationManager* config = ConfigurationManager::GetInstance()) {
    QELString fallback;
    config->GetWebPanelURL(fallback, version.c_str());
    QELString value;
    config->GetString(value, "assistantURL", ConfigScope::Global, true, fallback.c_str());
    base = value.c_str();
  }
  std::map<std::string, std::string> query;
  if (RequestLumarisEnabledForAssistant() == 0) query["lumarissEnabled"] = "true";
  for (const std::string& name : args.MemberNames()) {
    if (name.empty() || name[0] == '_' || name == "assistantVer" || name == "action" || name == "env") continue;
    const JsonValue& value = args.Get(name);
    if (value.IsString() && !value.AsStdString().empty()) query[name] = value.AsStdString();
  }
  if (QelSDKUIMessageHandler* host = QelSDKUIMessageHandler::GetInstance(kGetOnly)) {
    const std::string session = host->GetSessionId();
    if (!session.empty()) query["qel_referrer_session"] = session;
    JsonValue info;
    if (host->GetProductInfo(session, info) == 0) {
      static const std::pair<const char*, const char*> kReferrer[] = {{"product_id", "qel_referrer_id"},
                                                                     {"product_name", "qel_referrer_name"},
                                                                     {"product_build_id", "qel_referrer_version"},
                                                                     {"product_line_name", "qel_referrer_code"}};
      for (const auto& [from, to] : kReferrer) {
        const std::string text = info.Get(from).AsStdString();
        if (!text.empty()) query[to] = text;
      }
      query["qel_referrer_type"] = "desktop_application";
    }
  }
  const int failed = CurlCommon::UrlEncodeParams(query);
  if (failed < 0)
    QEL_LOG_ERROR("Failed to initialize CURL for URL encoding");
  else if (failed > 0)
    QEL_LOG_WARN("Failed to encode %d URL parameter value(s)", failed);
  std::string address = base;
  if (!query.empty()) {
    address += base.find('?') == std::string::npos ? '?' : '&';
    bool first = true;
    for (const auto& [key, value] : query) {
      if (!first) address += '&';
      first = false;
      address += key + "=" + value;
    }
  }
  reply["assistantURL"] = address;
  QEL_LOG_INFO("AssistantURL: %s", RedactUrlCredentials(address).c_str());
  return 0;
}

}  // namespace Tessaron::QELDesktopSDK
