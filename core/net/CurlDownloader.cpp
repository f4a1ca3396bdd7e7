/*
 * Fetches a URL into a temporary file and renames it over the target on success, and probes URLs
 * with HEAD requests. Both operations drive the inherited handle through up to three tries, while
 * the base class decides whether a try runs, which proxy it uses, what a failure changes and
 * whether another try makes sense. Each try that runs overwrites lastCurlCode_ and lastHttpCode_,
 * and the outcome is judged from them. One object has one handle and one set of results, so calls
 * on it must not overlap.
 */
#include "core/net/CurlDownloader.h"

#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// Index 0 is the direct try, 1 uses a cached proxy and 2 a freshly looked-up one. ShouldExecuteTry
// may skip an index, which still uses it up.
constexpr int kTries = 3;
// Longest file content shown in a log line.
constexpr size_t kMaxLoggedContent = 64 * 1024;

// libcurl treats a return value other than size * count as a failed write and ends the transfer,
// so a short write, say 4096 of 16384 bytes, is reported as 0.
size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
  std::int64_t n = static_cast<std::int64_t>(size * count);
  return FileWrite(static_cast<HANDLE>(file), data, n) == n ? size * count : 0;
}

// The whole file is read into memory before the cut, so callers check LevelOn first and skip this
// cost when the line would not be logged.
std::string ContentForLog(const std::u16string& path) {
  std::string text;
  ReadTextFileUtf8(path, text);
  if (text.size() > kMaxLoggedContent) text.resize(kMaxLoggedContent);
  return RedactJsonText(text);
}

bool LevelOn(int level) {
  Logger* log = Logger::GetInstance(kGetOnly);
  return log && log->IsLevelEnabled(level);
}

// Removes the temporary file however the download ends.
struct TempFileGuard {
  std::u16string path;
  ~TempFileGuard() { DeleteFileForced(path); }
};

}  // namespace

CurlDownloader::CurlDownloader(std::int64_t timeoutMs) {
  if (!handle_) return;
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads 0 as no limit, so a negative value such as -5 is turned into 0.
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs > 0 ? timeoutMs : 0));
}

CurlDownloader::~CurlDownloader() = default;

bool CurlDownloader::Download(const std::string& url, const std::u16string& targetPath) {
  std::string target = WideToUtf8String(targetPath);
  QEL_LOG_INFO("CurlDownloader::Download: Downloading file...: URL=%s\nfile=%s", url.substr(0, 256).c_str(),
               target.c_str());
  // 0 with status 0 is not a success, because that needs 200; a download whose tries were all
  // skipped therefore still fails.
  lastCurlCode_ = 0;
  lastHttpCode_ = 0;
  if (!handle_) {
    lastCurlCode_ = CURLE_FAILED_INIT;
    return false;
  }
  if (!SetUrl(url, "CurlDownloader::Download")) return false;
  TempFileGuard temp;
  ReplaceExtension(targetPath, temp.path, u".downloading");
  std::string tempShown = WideToUtf8String(temp.path);
  std::u16string folder;
  GetParentFolder(temp.path, folder);
  CreateFolder(folder);

  for (int i = 0; i < kTries; ++i) {
    if (!ShouldExecuteTry(url, i)) continue;
    // Opened anew with "wb" for each try, so that bytes from a failed try do not end up in front
    // of the next answer.
    HANDLE file = OpenFile(temp.path, "wb");
    if (!file) {
      QEL_LOG_ERROR("CurlDownloader::Download: failed to open the temporary file for writing: %s", tempShown.c_str());
      return false;
    }
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &WriteToFile);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, file);
    SetProxyForRetry(url, i);
    lastCurlCode_ = curl_easy_perform(handle_);
    // Must come before the log read, the rename and the guard's delete, which all work on this
    // file by its path.
    FileClose(file);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    lastHttpCode_ = static_cast<int>(status);
    if (IsSuccessCase(lastCurlCode_, lastHttpCode_)) {
      QEL_LOG_DEBUG("CurlDownloader::Download: Successfully downloaded file as %s:", tempShown.c_str());
      break;
    }
    OnTryFailed(url, i);
    if (!IsErrorRetriable(lastCurlCode_, lastHttpCode_)) {
      QEL_LOG_ERROR("CurlDownloader::Download: Aborting download - non-retriable error");
      break;
    }
  }

  QEL_LOG_INFO("Performed curl downloading with return code: %d - %s", lastCurlCode_,
               curl_easy_strerror(static_cast<CURLcode>(lastCurlCode_)));
  QEL_LOG_INFO("http response code: %d", lastHttpCode_);

  if (!IsSuccessCase(lastCurlCode_, lastHttpCode_)) {
    // The body is written whatever the status, so after a 404 the temporary file holds the
    // server's error text.
    std::string sent = LevelOn(kLogError) ? ContentForLog(temp.path) : std::string();
    QEL_LOG_ERROR("CurlDownloader::Download: Failed to download %s.\r\n%s", url.substr(0, 256).c_str(), sent.c_str());
    return false;
  }
  // One rename over the target: a reader sees the old file or the new one,
  // and a failed replace keeps the old file.
  if (!MoveFileReplace(temp.path, targetPath, true)) {
    std::string error = FormatErrorText(0xFFFFFFFF);
    QEL_LOG_ERROR("CurlDownloader::Download: could not replace %s with %s. %s", target.c_str(), tempShown.c_str(),
                  error.c_str());
    return false;
  }
  QEL_LOG_DEBUG("CurlDownloader::Download: renamed temporary file %s as %s", tempShown.c_str(), target.c_str());
  QEL_LOG_INFO("CurlDownloader::Download: successfully downloaded file as %s:", target.c_str());
  if (LevelOn(kLogDebug)) {
    std::string content = ContentForLog(targetPath);
    QEL_LOG_DEBUG("CurlDownloader::Download: file content: %s", content.c_str());
  }
  return true;
}

bool CurlDownloader::IsURLReachable(const std::string& url) {
  QEL_LOG_INFO("CurlDownloader::IsURLReachable: %s", url.substr(0, 256).c_str());
  bool reachable = false;
  if (handle_ && SetUrl(url, "CurlDownloader::IsURLReachable")) {
    curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    for (int i = 0; i < kTries; ++i) {
      if (!ShouldExecuteTry(url, i)) continue;
      SetProxyForRetry(url, i);
      lastCurlCode_ = curl_easy_perform(handle_);
      QEL_LOG_INFO("[try %d]: Performed curl operation with return code: %d - %s", i, lastCurlCode_,
                   curl_easy_strerror(static_cast<CURLcode>(lastCurlCode_)));
      long status = 0;
      curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
      lastHttpCode_ = static_cast<int>(status);
      QEL_LOG_INFO("http response code: %d", lastHttpCode_);
      // A redirect counts as reachable without being followed: 302 gives true, while 204 and 404
      // give false.
      if (lastCurlCode_ == 0 && (lastHttpCode_ == 200 || (lastHttpCode_ >= 300 && lastHttpCode_ <= 399))) {
        reachable = true;
        break;
      }
      OnTryFailed(url, i);
      if (!IsErrorRetriable(lastCurlCode_, lastHttpCode_)) break;
    }
  }
  QEL_LOG_INFO("CurlDownloader::IsURLReachable: %d", reachable ? 1 : 0);
  return reachable;
}

}  // namespace Tessaron::QELDesktopSDK
