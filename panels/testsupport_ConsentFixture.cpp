#include "panels/testsupport_ConsentFixture.h"

#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/SystemUtils.h"
#include "panels/QELDialogData.h"

namespace qeltest::panels {

using namespace Tessaron::QELDesktopSDK;

void ConsentTest::SetUp() {
  RuntimeFolders::SetUp();
  ConfigurationManager::GetInstance(kDestroy);
  QELDialogData::GetInstance(kDestroy);
  qeltest::WriteFile(DataFolder() + "/QelSDKGlobal.config", "{}");
}

void ConsentTest::TearDown() {
  QELDialogData::GetInstance(kDestroy);
  ConfigurationManager::GetInstance(kDestroy);
  RuntimeFolders::TearDown();
}

void ConsentTest::WriteSettings(const std::string& json) {
  qeltest::WriteFile(DataFolder() + "/QelSDKGlobal.config", json);
  ConfigurationManager::GetInstance(kDestroy);
}

void ConsentTest::Age(const std::string& path, long long secondsAgo) {
  const long long now = GetTimeNow(TimeUnit::Seconds);
  ASSERT_TRUE(SetFileModificationTime(W(path), UnixSecondsToFileTime(static_cast<std::uint64_t>(now - secondsAgo))))
      << path;
}

}  // namespace qeltest::panels
