#pragma once
// A fresh data folder, temporary folder and settings file per test.
#include <gtest/gtest.h>

#include <string>

#include "core/runtime/JsonValue.h"
#include "core/runtime/testsupport_RuntimeFolders.h"
#include "panels/testsupport_PreferenceServer.h"

namespace qeltest::panels {

// Parsed JSON text; text that does not parse fails the test.
// Defined with the panel fixture, which every panels test program links.
Tessaron::QELDesktopSDK::JsonValue Json(const std::string& text);

class ConsentTest : public qeltest::RuntimeFolders {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes QelSDKGlobal.config and makes the settings be read again.
  void WriteSettings(const std::string& json);
  std::string ConsentFolder() const { return DataFolder() + "/UserConsent"; }
  std::string AlternateFolder() const { return Root() + "/ProgramData/Tessaron/QELSDK/UserConsent"; }
  // Sets a file's last-write time to `secondsAgo` before now.
  void Age(const std::string& path, long long secondsAgo);
};

}  // namespace qeltest::panels
