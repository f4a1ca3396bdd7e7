/*
 * Checks the logger together with its file target, from level choice and line layout to the
 * summary, target names and use by several threads. Each test starts without a logger and in
 * folders supplied by the fixture, so marker files decide how the next logger behaves. A capture
 * target collects lines in memory, while file tests read the log back from disk. Scopes around the
 * file targets matter, because the summary is written when a target is destroyed.
 */
#include "core/runtime/Logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "core/runtime/LogTargetFile.h"
#include "core/runtime/StdMutex.h"
#include "core/runtime/testsupport_RuntimeFolders.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {
namespace {

class Capture : public LogTarget {
 public:
  // Uses its own name, so it can stand beside a file target registered as "QELSDKUI".
  Capture() : LogTarget(false) { Logger::GetInstance()->AddTarget("capture", this, false); }
  void Write(const std::string& line) override {
    StdMutexLock lock(&m_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() {
    // Returns a copy made under the lock, so a test can look through it while other threads still
    // log.
    StdMutexLock lock(&m_);
    return lines_;
  }

 private:
  StdMutex m_;
  std::vector<std::string> lines_;
};

class LoggerTest : public qeltest::RuntimeFolders {
 protected:
  void SetUp() override {
    RuntimeFolders::SetUp();
    // Drops a logger left from earlier, so that level, counters and targets start anew and the
    // markers are read again.
    Logger::GetInstance(kDestroy);
  }
  void TearDown() override {
    // The logger goes before the folders it may still use.
    Logger::GetInstance(kDestroy);
    RuntimeFolders::TearDown();
  }
  void Marker(const char* name) { qeltest::WriteFile(TempFolder() + "/" + name, ""); }
  std::string LogPath() const { return DataFolder() + "/Log/QelSdkUI.log"; }
};

TEST_F(LoggerTest, MarkerFilesAndRequestsResolveTheLevel) {
  // Holds only with no debugger attached, since that alone would give kLogDev.
  EXPECT_EQ(Logger::ResolveLevel(-1), kLogInfo);
  EXPECT_EQ(Logger::ResolveLevel(0), kLogOff);
  EXPECT_EQ(Logger::ResolveLevel(9), 9);
  Marker("qeldebug");
  // A marker also raises a lower request: 2 becomes 5 here, and "qeldev" then wins over
  // "qeldebug", which is still present.
  EXPECT_EQ(Logger::ResolveLevel(2), kLogDebug);
  Marker("qeldev");
  EXPECT_EQ(Logger::ResolveLevel(0), kLogDev);

  Logger* log = Logger::GetInstance();
  EXPECT_EQ(log->GetLevel(), kLogDev);
  // Returns the level before the call. The request for 1 has no effect while the marker exists.
  EXPECT_EQ(log->SetLevel(1), kLogDev);
  EXPECT_EQ(log->GetLevel(), kLogDev);
}

TEST_F(LoggerTest, LevelZeroLogsNothingAndCreatesNoFile) {
  Logger::GetInstance()->SetLevel(0);
  {
    LogTargetFile file(LogTargetFile::DefaultPath());
    Capture capture;
    QEL_LOG_FATAL("Test::Fatal: %d", 1);
    QEL_LOG_ERROR("Test::Error: %s", "x");
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_FALSE(Logger::GetInstance()->IsLevelEnabled(kLogFatal));
  }
  // Checked after the target is gone, so it also shows that the destructor wrote no summary.
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
  EXPECT_EQ(Logger::CachedLevel(), 0);
}

// The target may come before the level is known: turning logging off
// before any line leaves an earlier run's log as it was.
TEST_F(LoggerTest, ALevelTurnedOffBeforeTheFirstLineLeavesTheOldLogAlone) {
  qeltest::WriteFile(LogPath(), "an older run");
  // One level that would log the error below and one above it; neither may touch the file before a
  // line is written.
  for (int before : {4, 6}) {
    Logger::GetInstance()->SetLevel(before);
    {
      LogTargetFile file(LogTargetFile::DefaultPath());
      Logger::GetInstance()->SetLevel(0);
      QEL_LOG_ERROR("Test::Off: %d", before);
      EXPECT_FALSE(file.IsOpen()) << before;
    }
    EXPECT_EQ(qeltest::ReadFile(LogPath()), "an older run") << before;
  }
  std::filesystem::remove(LogPath());
  Logger::GetInstance()->SetLevel(4);
  { LogTargetFile file(LogTargetFile::DefaultPath()); }
  EXPECT_FALSE(std::filesystem::exists(LogPath()));  // no line, no file
}

TEST_F(LoggerTest, LineLayoutLevelNamesAndEmptyMessages) {
  Logger* log = Logger::GetInstance();
  log->SetLevel(6);
  Capture capture;
  QEL_LOG_INFO("Class::Method: hello %s", "world");
  // Dropped at level 6, as 9 is above it. With the level at 100 the same call passes and is named
  // UNKNOWN.
  log->WriteLine("odd level", 9);
  log->SetLevel(100);
  log->WriteLine("odd level", 9);
  // The format is not empty but its result is, so LogV stops after measuring. Of the five calls,
  // two produce a line.
  log->Log(kLogInfo, "%s", "");
  log->WriteLine("", kLogInfo);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex shape(
      R"(INFO \| \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d{4} \| exe: core_runtime_tests \| pid:\d+ \| tid:\d+ \| Class::Method: hello world\r\n)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  // The space after the number keeps process id 12 from matching 123.
  EXPECT_NE(lines[0].find("pid:" + std::to_string(GetCurrentProcessId()) + " "), std::string::npos);
  // Searching backwards from position 0 tests whether the line starts with this text.
  EXPECT_EQ(lines[1].rfind("UNKNOWN | ", 0), 0u);
  EXPECT_STREQ(Logger::GetLevelName(0), "");
  EXPECT_STREQ(Logger::GetLevelName(3), "WARN");
  EXPECT_STREQ(Logger::GetLevelName(-1), "UNKNOWN");
}

TEST_F(LoggerTest, ErrorsAndWarningsFeedTheSummaryWhichKeepsItsNewestPart) {
  Logger* log = Logger::GetInstance();
  log->SetLevel(4);
  log->WriteLine("info is not kept", kLogInfo);
  log->WriteLine("first", kLogError);
  log->WriteLine("careful", kLogWarn);
  log->WriteLine("bad", kLogFatal);
  int f, e, w;
  log->GetCounts(&f, &e, &w);
  EXPECT_EQ(f, 1);
  EXPECT_EQ(e, 1);
  EXPECT_EQ(w, 1);
  // Entries are joined by line breaks with none at the end, and the INFO line is absent.
  EXPECT_EQ(log->GetSummaryText(), "ERROR: first\r\nWARN: careful\r\nFATAL: bad");

  const std::string chunk(1000, 'x');
  // The text starts at 39 bytes and each round adds 1009: two for the break, seven for "ERROR: "
  // and the chunk. Eight rounds give 8111, still within the limit; the ninth gives 9120, which is
  // cut to 5024.
  for (int i = 0; i < 9; ++i) log->WriteLine(chunk, kLogError);
  const std::string s = log->GetSummaryText();
  EXPECT_LE(s.size(), 8192u);
  EXPECT_EQ(s.find("first"), std::string::npos);  // the oldest 4096 bytes went
  EXPECT_EQ(s.substr(s.size() - 1000), chunk);
}

TEST_F(LoggerTest, TheFileStartsFreshWithAMarkAndEndsWithTheSummary) {
  qeltest::WriteFile(LogPath(), "an older run");
  Logger::GetInstance()->SetLevel(4);
  {
    LogTargetFile file(LogTargetFile::DefaultPath());
    QEL_LOG_INFO("Test::Run: first line");
    QEL_LOG_DEBUG("Test::Run: not at this level");
    // Read while the target is still open, so the line must already have left the process.
    const std::string content = qeltest::ReadFile(LogPath());  // flushed after every line
    EXPECT_EQ(content.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(content.find("an older run"), std::string::npos);
    EXPECT_NE(content.find("Test::Run: first line\r\n"), std::string::npos);
    EXPECT_EQ(content.find("not at this level"), std::string::npos);
  }
  const std::string content = qeltest::ReadFile(LogPath());
  EXPECT_NE(content.find("-------------------------------------- Summary --------------------------------------"),
            std::string::npos);
  EXPECT_NE(content.find(" - 0 fatal error(s), 0 error(s), 0 warning(s)"), std::string::npos);
  // The hint about searching appears only when an error or warning was kept.
  EXPECT_EQ(content.find("Please search"), std::string::npos);

  {
    // A second target on the same path replaces the first file, and its counts start at zero
    // because the first summary cleared them.
    LogTargetFile file(LogTargetFile::DefaultPath());
    QEL_LOG_ERROR("Test::Run: broke");
    QEL_LOG_WARN("Test::Run: odd");
  }
  const std::string second = qeltest::ReadFile(LogPath());
  EXPECT_NE(second.find("ERROR: Test::Run: broke\r\nWARN: Test::Run: odd"), std::string::npos);
  EXPECT_NE(second.find(" - 0 fatal error(s), 1 error(s), 1 warning(s)"), std::string::npos);
  EXPECT_NE(second.find("Please search the above error/warning string(s) to find when the error occurred."),
            std::string::npos);
  int f, e, w;
  Logger::GetInstance()->GetCounts(&f, &e, &w);
  // The second summary has reset the counters in turn, although the logger itself lives on.
  EXPECT_EQ(e + w + f, 0);
}

TEST_F(LoggerTest, PidMarkerGivesEachProcessItsOwnFile) {
  Marker("qelpid");
  Logger::GetInstance()->SetLevel(4);
  {
    LogTargetFile file(LogTargetFile::DefaultPath());
    QEL_LOG_INFO("Test::Pid: line");
    // The path keeps its process suffix through Close, so the next line goes to the same name in a
    // new file.
    file.Close();
    QEL_LOG_INFO("Test::Pid: after a close the file is made anew");
  }
  const std::string own = DataFolder() + "/Log/QelSdkUI_" + std::to_string(GetCurrentProcessId()) + ".log";
  EXPECT_TRUE(std::filesystem::exists(own));
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
  EXPECT_NE(qeltest::ReadFile(own).find("made anew"), std::string::npos);
}

TEST_F(LoggerTest, ALogFolderThatCannotBeMadeLeavesLoggingWithoutAFile) {
  // A plain file in the folder's place makes creating the log fail on the first line and on the
  // retry.
  qeltest::WriteFile(DataFolder(), "a file where the data folder should be");
  Logger::GetInstance()->SetLevel(4);
  Capture capture;
  {
    LogTargetFile file(LogTargetFile::DefaultPath());
    QEL_LOG_ERROR("Test::NoFolder: goes on");
    QEL_LOG_INFO("Test::NoFolder: still");
    EXPECT_FALSE(file.IsOpen());
  }
  // Had the summary been written, four more lines would have arrived here: heading, kept error,
  // counts and hint.
  EXPECT_EQ(capture.Lines().size(), 2u);  // no summary: the file never opened
  qeltest::platform::DenyWritesUnder(Root());
  LogTargetFile denied(u"");
  // Open reports 0 because nothing is created yet; the refusal shows only when the next line is
  // written.
  EXPECT_EQ(denied.Open(W(Root() + "/x/QelSdkUI.log")), 0);
  QEL_LOG_INFO("Test::NoFolder: denied");
  EXPECT_FALSE(denied.IsOpen());
}

TEST_F(LoggerTest, TargetsRegisterByNameAndLinesGoNowhereWithoutALogger) {
  Logger* log = Logger::GetInstance();
  log->SetLevel(4);
  Capture a, b;  // b took the name "capture" from a
  QEL_LOG_INFO("Test::Targets: once");
  EXPECT_TRUE(a.Lines().empty());
  EXPECT_EQ(b.Lines().size(), 1u);
  // b is already registered as "capture", so "other" stays free and the next call finds no earlier
  // holder.
  EXPECT_EQ(log->AddTarget("other", &b, true), nullptr);  // kept where it is
  EXPECT_EQ(log->AddTarget("other", &a, false), nullptr);
  QEL_LOG_INFO("Test::Targets: twice");
  EXPECT_EQ(a.Lines().size(), 1u);
  EXPECT_EQ(b.Lines().size(), 2u);
  // b leaves "capture" for "other", so the null target that follows removes its last name and
  // neither capture gets the third line.
  EXPECT_EQ(log->AddTarget("other", &b, false), &a);  // moves b, displaces a
  EXPECT_EQ(log->AddTarget("other", nullptr, false), &b);
  QEL_LOG_INFO("Test::Targets: nowhere");
  EXPECT_EQ(a.Lines().size(), 1u);
  EXPECT_EQ(b.Lines().size(), 2u);

  // Both captures outlive this logger. The one created further down does not know them, and
  // removing them from it later changes nothing.
  Logger::GetInstance(kDestroy);
  EXPECT_EQ(Logger::CachedLevel(), -1);
  // With the cached level at -1, neither this macro nor WriteLineStatic creates a logger, unlike
  // QEL_LOG_INFO below.
  QEL_LOG_IF_EXISTS(kLogError, "Test::Targets: %s", "dropped");
  Logger::WriteLineStatic("dropped too", kLogError);
  EXPECT_EQ(Logger::GetInstance(kGetOnly), nullptr);
  QEL_LOG_INFO("Test::Targets: creates the logger again");
  EXPECT_NE(Logger::GetInstance(kGetOnly), nullptr);
}

TEST_F(LoggerTest, ManyThreadsLogAtOnce) {
  Logger::GetInstance()->SetLevel(4);
  LogTargetFile file(LogTargetFile::DefaultPath());
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) QEL_LOG_WARN("Test::Threads: %d/%d", t, i);
    });
  for (auto& t : threads) t.join();
  // Four threads with 50 lines each: none may be lost or delivered twice.
  EXPECT_EQ(capture.Lines().size(), 200u);
  int f, e, w;
  Logger::GetInstance()->GetCounts(&f, &e, &w);
  // The count stays exact even where the kept text has been cut, as the two are stored apart.
  EXPECT_EQ(w, 200);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
