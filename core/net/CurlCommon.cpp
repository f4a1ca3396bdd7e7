/*
 * Prepares libcurl handles with shared transport rules, validates addresses, and decides which of
 * three connection tries to run. The first try is direct, the second uses the cached proxy and the
 * third looks the proxy up afresh. For each try ShouldExecuteTry says whether it is worthwhile,
 * SetProxyForRetry sets up the handle, and OnTryFailed drops a cached proxy that did not work.
 * Trace output passes through redaction before it is logged, and progress is relayed to an
 * optional hook.
 */
#include "core/net/CurlCommon.h"

#include <mutex>

#include "core/net/testsupport_CaBundle.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"
#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// libcurl's global state belongs to the process: set up once, before the
// first handle, and never torn down while another object may still use it.
void EnsureCurlGlobalInit() {
  // Concurrent first callers wait until the one that runs the setup is done, since none of them
  // may create a handle before that.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

StdMutex g_caLock;
// Path of a certificate file, guarded by `g_caLock`. While it is empty, libcurl keeps its own
// default.
std::string g_caBundle;

std::string CaBundle() {
  // Returns a copy, so the caller can use the path after the lock is gone.
  StdMutexLock lock(&g_caLock);
  return g_caBundle;
}

// Header blocks are dumped line by line with secret values left out.
std::string RedactHeaderBlock(const char* data, size_t size) {
  std::string out;
  out.reserve(size);
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    // Line ends are kept as they came. For "A: b\r\nC: d" the first line is the four characters
    // "A: b", then "\r\n" is copied and the next line starts at index 6. A last line without a
    // line end adds nothing after its text.
    size_t lineEnd = end;
    if (lineEnd > start && data[lineEnd - 1] == '\r') --lineEnd;
    out += RedactHeaderLine(std::string_view(data + start, lineEnd - start));
    out.append(data + lineEnd, (end < size ? end + 1 : end) - lineEnd);
    start = end + 1;
  }
  return out;
}

// libcurl calls this while verbose mode is on and expects 0 back. `data` is not terminated, so its
// size goes with it everywhere.
int CurlTraceOutput(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* label = nullptr;
  switch (type) {
    case CURLINFO_TEXT: {
      std::string text = RedactText(std::string_view(data, size));
      QEL_LOG_DEV("CurlTraceOutput: %s", text.c_str());
      return 0;
    }
    case CURLINFO_HEADER_IN:
      label = "<= Recv header";
      break;
    case CURLINFO_HEADER_OUT:
      label = "=> Send header";
      break;
    case CURLINFO_DATA_IN:
      label = "<= Recv data";
      break;
    case CURLINFO_DATA_OUT:
      label = "=> Send data";
      break;
    case CURLINFO_SSL_DATA_IN:
      label = "<= Recv SSL data";
      break;
    case CURLINFO_SSL_DATA_OUT:
      label = "=> Send SSL data";
      break;
    default:
      return 0;
  }
  // Checked before any redaction or dumping, as both would be wasted on each block of a transfer
  // when the level is off.
  Logger* log = Logger::GetInstance(kGetOnly);
  if (!log || !log->IsLevelEnabled(kLogDev)) return 0;
  std::string block;
  // Headers are redacted line by line, bodies as one text.
  if (type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT)
    block = RedactHeaderBlock(data, size);
  else if (type == CURLINFO_DATA_IN || type == CURLINFO_DATA_OUT)
    block = RedactText(std::string_view(data, size));
  else
    block.assign(data, size);
  std::string dump = HexDump(block.data(), block.size());
  QEL_LOG_DEV("CurlTraceOutput: %s\r\n%s", label, dump.c_str());
  return 0;
}

// Copies libcurl's counters into the record and passes it on. Any result other than 0 makes
// libcurl abort the transfer, so the hook behind the relay can cancel it.
int CurlXferInfoCallback(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                         curl_off_t ulnow) {
  auto* progress = static_cast<CurlProgress*>(clientp);
  progress->downloadTotal = dltotal;
  progress->downloaded = dlnow;
  progress->uploadTotal = ultotal;
  progress->uploaded = ulnow;
  return progress->relay.Invoke(progress);
}

}  // namespace

// If no handle can be made, `handle_` stays null and none of the options are set.
CurlCommon::CurlCommon() {
  EnsureCurlGlobalInit();
  handle_ = curl_easy_init();
  if (!handle_) return;
  Logger* log = Logger::GetInstance(kGetOnly);
  bool dev = log && log->GetLevel() >= kLogDev;
  // The log level is read once here; raising it later does not switch on tracing for this handle.
  curl_easy_setopt(handle_, CURLOPT_VERBOSE, dev ? 1L : 0L);
  curl_easy_setopt(handle_, CURLOPT_DEBUGFUNCTION, &CurlTraceOutput);
  // The relay holds `this`, and libcurl is given the address of `progress_` below, so the object
  // must stay where it is while the handle is used.
  progress_.relay = CallbackRecord::Bind<&CurlCommon::OnProgress>(this);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &CurlXferInfoCallback);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &progress_);
  // libcurl leaves the progress callback uncalled unless this is switched off.
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  ApplyTransportDefaults();
}

CurlCommon::~CurlCommon() {
  FreeHeaderList();
  if (handle_) curl_easy_cleanup(handle_);
}

void CurlCommon::ApplyTransportDefaults() {
  // Only web protocols: an address must never read local files or reach
  // other services.
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have a list of their own, so a server cannot lead the transfer to another protocol
  // either.
  curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; a valid certificate for another
  // host is refused.
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
  // Direct until a proxy try sets one; environment proxies never apply.
  curl_easy_setopt(handle_, CURLOPT_PROXY, "");
  std::string ca = CaBundle();
  // libcurl copies the string, so the local may go out of scope.
  if (!ca.empty()) curl_easy_setopt(handle_, CURLOPT_CAINFO, ca.c_str());
}

void CurlCommon::FreeHeaderList() {
  if (headerList_) curl_slist_free_all(headerList_);
  // Cleared so that a second call frees nothing and the next AddHeader starts a new list.
  headerList_ = nullptr;
}

// Only 200 counts; a 204 or a redirect code is not a success here.
bool CurlCommon::IsSuccessCase(int curlCode, int httpCode) { return curlCode == 0 && httpCode == 200; }

bool CurlCommon::AddHeader(const std::string& name, const std::string& value) {
  std::string line = name + ": " + value;
  // On failure libcurl returns null and leaves the old list intact, so `headerList_` is replaced
  // only after the check and the earlier headers are neither lost nor leaked.
  curl_slist* grown = curl_slist_append(headerList_, line.c_str());
  if (!grown) {
    lastCurlCode_ = CURLE_OUT_OF_MEMORY;
    return false;
  }
  headerList_ = grown;
  // Set again after each header, since the first one turns a null list into a real one.
  lastCurlCode_ = handle_ ? curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headerList_) : CURLE_FAILED_INIT;
  return lastCurlCode_ == 0;
}

// Encodes the values in place and leaves the keys alone: "a b" becomes "a%20b". A second pass
// would encode the percent signs again. Returns the number of values that could not be encoded, or
// -1 if none were tried.
int CurlCommon::UrlEncodeParams(std::map<std::string, std::string>& params) {
  if (params.empty()) return 0;
  EnsureCurlGlobalInit();
  CURL* h = curl_easy_init();
  if (!h) {
    QEL_LOG_ERROR("Failed to initialize CURL for URL encoding, values will remain unencoded");
    return -1;
  }
  int failed = 0;
  for (auto& [key, value] : params) {
    char* escaped = curl_easy_escape(h, value.c_str(), static_cast<int>(value.size()));
    if (!escaped) {
      QEL_LOG_ERROR("Failed to URL encode parameter '%s' with value '%s', keeping unencoded value", key.c_str(),
                    IsSecretKey(key) ? kRedacted : value.c_str());
      ++failed;
      continue;
    }
    // The text is copied into the map before libcurl's buffer is freed.
    value = escaped;
    curl_free(escaped);
  }
  curl_easy_cleanup(h);
  return failed;
}

// Refuses an empty, overlong or unparsable address before it reaches the handle, and reports it as
// a malformed URL with HTTP code 0.
bool CurlCommon::SetUrl(const std::string& url, const char* caller) {
  const char* why = nullptr;
  if (url.empty()) {
    why = "empty address";
  } else if (url.size() > kMaxUrlLength) {
    why = "address too long";
  } else {
    // The scheme must be given: a bare word would otherwise be guessed as a
    // host name and looked up.
    CURLU* u = curl_url();
    CURLUcode uc = u ? curl_url_set(u, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    if (u) curl_url_cleanup(u);
    if (uc != CURLUE_OK) why = "not a URL";
  }
  if (why) {
    lastCurlCode_ = CURLE_URL_MALFORMAT;
    lastHttpCode_ = 0;
    // An overlong address is cut to 256 characters for the log; its full size is logged next to
    // it.
    std::string shown = url.substr(0, 256);
    QEL_LOG_ERROR("%s: refused %s (%zu bytes): %s", caller, why, url.size(), shown.c_str());
    return false;
  }
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  return true;
}

bool CurlCommon::IsErrorRetriable(int curlCode, int httpCode) {
  if (IsSuccessCase(curlCode, httpCode)) {
    QEL_LOG_DEBUG("CurlCommon::IsSuccessCase(curl#%d, http#%d) - True\n", curlCode, httpCode);
    return false;
  }
  // Only failures to find or reach the proxy or host are worth another route. A reply such as HTTP
  // 500 (curl code 0) has come through, so it is not retried.
  bool retriable = curlCode == CURLE_COULDNT_RESOLVE_PROXY || curlCode == CURLE_COULDNT_RESOLVE_HOST ||
                   curlCode == CURLE_COULDNT_CONNECT;
  QEL_LOG_DEBUG("CurlCommon::IsErrorRetriable(curl#%d, http#%d) - %s", curlCode, httpCode,
                retriable ? "True" : "False");
  return retriable;
}

bool CurlCommon::GetProxyInfo(const std::string& url, ProxyInfo& info, bool refresh) {
  QelProxyManager* pm = QelProxyManager::GetInstance();
  return pm && pm->GetProxy(QELString(url), info, refresh) == 0;
}

// Without a proxy manager the first and third tries run and the second is skipped. With a fresh
// cached proxy the direct try is skipped, and the third try is never skipped here.
bool CurlCommon::ShouldExecuteTry(const std::string& url, int tryIndex) {
  QelProxyManager* pm = QelProxyManager::GetInstance();
  bool run = true;
  if (tryIndex == 0)
    run = !(pm && pm->IsCachedProxyFresh(QELString(url)));
  else if (tryIndex == 1)
    run = pm && pm->HasCachedProxy(QELString(url));
  QEL_LOG_DEBUG("%s Try Number %d out of [1,2,3]", run ? "Executing" : "Skipping", tryIndex + 1);
  return run;
}

void CurlCommon::OnTryFailed(const std::string& url, int tryIndex) {
  // A failed direct try says nothing about the proxy, so the cached entry is kept.
  if (tryIndex != 1 && tryIndex != 2) return;
  if (QelProxyManager* pm = QelProxyManager::GetInstance()) pm->DropCachedProxy(QELString(url));
}

int CurlCommon::OnProgress(CurlProgress* progress) {
  // Without a hook the transfer goes on, as 0 means continue.
  return progressHook_.IsSet() ? progressHook_.Invoke(progress) : 0;
}

void CurlCommon::SetProxyForRetry(const std::string& url, int tryIndex) {
  if (tryIndex == 0) {
    curl_easy_setopt(handle_, CURLOPT_PROXY, "");
    return;
  }
  ProxyInfo info;
  // Only the third try asks for a refresh. The result is not needed, because `info.found` tells
  // whether there is a proxy to set; if not, the handle keeps the setting it has.
  GetProxyInfo(url, info, tryIndex == 2);
  QEL_LOG_DEBUG(info.found ? "Proxy found for retry %d" : "Proxy NOT found for retry %d", tryIndex);
  if (info.found) SetProxyInfo(info);
}

void CurlCommon::SetProxyInfo(const ProxyInfo& info) {
  // The password is the one field left out of this line.
  QEL_LOG_DEBUG("CURL Set Proxy Info: proxyServer=%s, port=%s, user=%s, authSchema=%lu", TextOf(info.server),
                TextOf(info.port), TextOf(info.user), static_cast<unsigned long>(info.authScheme));
  std::string proxy = std::string(TextOf(info.server)) + ":" + TextOf(info.port);
  curl_easy_setopt(handle_, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle_, CURLOPT_PROXYUSERNAME, TextOf(info.user));
  curl_easy_setopt(handle_, CURLOPT_PROXYPASSWORD, TextOf(info.password));
  // Unless the scheme is one of the three below, libcurl chooses among the methods that the proxy
  // offers.
  long auth = CURLAUTH_ANY;
  switch (info.authScheme) {
    case 1:
      auth = CURLAUTH_BASIC;
      break;
    case 2:
      auth = CURLAUTH_DIGEST;
      break;
    case 4:
      auth = CURLAUTH_NTLM;
      break;
    default:
      break;
  }
  curl_easy_setopt(handle_, CURLOPT_PROXYAUTH, auth);
}

}  // namespace Tessaron::QELDesktopSDK

namespace qeltest::net {
// Affects handles whose transport defaults are applied afterwards; existing handles keep the file
// they were given.
void SetCaBundle(const std::string& pemPath) {
  Tessaron::QELDesktopSDK::StdMutexLock lock(&Tessaron::QELDesktopSDK::g_caLock);
  Tessaron::QELDesktopSDK::g_caBundle = pemPath;
}
}  // namespace qeltest::net

