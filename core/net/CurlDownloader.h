#pragma once

#include <cstdint>
#include <string>

#include "core/net/CurlCommon.h"

namespace Tessaron::QELDesktopSDK {

// Downloads one URL into a file and probes URLs, trying a direct
// connection first and then the proxy the proxy library names.
class CurlDownloader : public CurlCommon {
 public:
  static constexpr std::int64_t kDefaultTimeoutMs = 10000;

  // `timeoutMs` limits each try's whole transfer.
  explicit CurlDownloader(std::int64_t timeoutMs = kDefaultTimeoutMs);
  ~CurlDownloader();

  bool Download(const std::string& url, const std::u16string& targetPath);
  bool IsURLReachable(const std::string& url);

  int GetLastCurlCode() const { return lastCurlCode_; }
  int GetLastHttpCode() const { return lastHttpCode_; }
};

}  // namespace Tessaron::QELDesktopSDK
