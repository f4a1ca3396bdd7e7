#pragma once
// Points every known folder and the temporary folder at a fresh test root,
// and makes the data folder be chosen again.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/testsupport_files.h"
#include "tests/support/testsupport_Common.h"

namespace qeltest {

class RuntimeFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<qeltest::platform::ScopedFolderRoot>(dir_.str());
    Tessaron::QELDesktopSDK::ResetSdkDataFolderCache();
  }
  void TearDown() override {
    root_.reset();
    Tessaron::QELDesktopSDK::ResetSdkDataFolderCache();
  }
  std::string Root() const { return dir_.str(); }
  std::string DataFolder() const { return dir_.str() + "/RoamingAppData/Tessaron/QELSDK"; }
  std::string TempFolder() const { return dir_.str() + "/Temp"; }
  static std::u16string W(const std::string& s) { return Tessaron::QELDesktopSDK::Utf8ToWideString(s); }

  TempDir dir_;
  std::unique_ptr<qeltest::platform::ScopedFolderRoot> root_;
};

}  // namespace qeltest
