#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/support/testsupport_Common.h"

namespace qeltest {

// The built double of `library` ("QelSDKCore" or "LumarisCore") in its
// variant folder ("v1", "v2", "v3", "ex", "noexport").
std::string DoublePath(const std::string& library, const std::string& variant);
// Copies that double into `folder` (created) under the platform file name.
std::string PlaceDouble(const std::string& library, const std::string& variant, const std::string& folder);

// The script of one library's double, and the log it writes.
class DoubleScript {
 public:
  DoubleScript(const std::string& library, const TempDir& dir);
  ~DoubleScript();
  void Set(nlohmann::json script);
  std::vector<nlohmann::json> Log() const;
  // Log entries with this key ("message", "init", "finalize", "callback").
  std::vector<nlohmann::json> Entries(const std::string& key) const;
  std::vector<nlohmann::json> Messages(const std::string& name) const;

 private:
  std::string var_;
  std::string scriptPath_;
  std::string logPath_;
  nlohmann::json script_;
};

}  // namespace qeltest
