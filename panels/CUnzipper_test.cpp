/*
 * Builds small archives in a temporary folder, runs them through CUnzipper and checks both what
 * the object reports and what ends up on disk. Zip() writes a new archive, the unzipper opens it
 * from its constructor, and the output goes to Out() or, for a null folder, next to the archive.
 * The cases cover entry data and iteration, folder entries, names that point outside the target,
 * the size limit, the progress callback and input that is no usable archive.
 */
#include "panels/CUnzipper.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "core/runtime/FileUtils.h"
#include "core/runtime/StringUtils.h"
#include "panels/testsupport_Zip.h"
#include "tests/support/testsupport_Common.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::panels::WriteZip;
namespace fs = std::filesystem;

std::u16string W(const std::string& s) { return Utf8ToWideString(s); }

class UnzipperTest : public ::testing::Test {
 protected:
  // The counter gives successive calls their own file names (a0.zip, a1.zip), so a test can use
  // several archives side by side. A failed write is recorded with EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::string Zip(const std::vector<qeltest::panels::ZipEntry>& entries) {
    const std::string path = dir_.str() + "/a" + std::to_string(n_++) + ".zip";
    EXPECT_TRUE(WriteZip(path, entries));
    return path;
  }
  std::string Out() const { return dir_.str() + "/out"; }
  qeltest::TempDir dir_;
  int n_ = 0;
};

TEST_F(UnzipperTest, ExtractsEveryEntryWithItsDate) {
  const std::string zip = Zip({{"en.json", "{\"a\": 1}"}, {"sub/", ""}, {"sub/de.json", std::string(5000, 'd')},
                               {"empty.txt", ""}});
  CUnzipper unzipper(W(zip));
  EXPECT_EQ(unzipper.GetFileCount(), 4u);
  ASSERT_TRUE(unzipper.GotoFirstFile());
  CUnzipper::EntryInfo info;
  ASSERT_TRUE(unzipper.GetFileInfo(info));
  EXPECT_EQ(info.name, u"en.json");
  EXPECT_EQ(info.comment, "a comment");
  EXPECT_EQ(info.compressionMethod, 8u);
  // The text {"a": 1} is 8 bytes long. Method 8 above is deflate in the ZIP format.
  EXPECT_EQ(info.uncompressedSize, 8u);
  EXPECT_FALSE(info.isFolder);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 mean year 1900 + 124 and May. mktime
  // reads the fields as local time, as EntryInfo::date does, and tm_isdst = -1 lets it work out
  // summer time itself. ZIP stores seconds in steps of two, so the second has to be even.
  struct tm t {};
  t.tm_year = 124, t.tm_mon = 4, t.tm_mday = 6, t.tm_hour = 7, t.tm_min = 8, t.tm_sec = 10, t.tm_isdst = -1;
  EXPECT_EQ(info.date, static_cast<std::int64_t>(mktime(&t)));
  ASSERT_TRUE(unzipper.GotoNextFile());
  ASSERT_TRUE(unzipper.GetFileInfo(info));
  // The archive's name is "sub/"; the trailing separator is dropped and isFolder carries that fact
  // instead.
  EXPECT_EQ(info.name, u"sub");
  EXPECT_TRUE(info.isFolder);
  ASSERT_TRUE(unzipper.GotoNextFile());
  ASSERT_TRUE(unzipper.GetFileInfo(info));
  EXPECT_EQ(info.name, u"sub\\de.json");
  ASSERT_TRUE(unzipper.GotoNextFile());
  // Four entries: the first plus three steps reach the last one, so the fourth step finds the end.
  EXPECT_FALSE(unzipper.GotoNextFile());

  // The iteration above stands at the end, so this also shows that UnzipTo starts from the first
  // entry by itself.
  ASSERT_TRUE(unzipper.UnzipTo(W(Out())));
  EXPECT_EQ(qeltest::ReadFile(Out() + "/en.json"), "{\"a\": 1}");
  EXPECT_EQ(qeltest::ReadFile(Out() + "/sub/de.json"), std::string(5000, 'd'));
  EXPECT_TRUE(fs::exists(Out() + "/empty.txt"));
  EXPECT_EQ(FileTimeToUnixSeconds(GetFileModificationTime(W(Out() + "/en.json"))),
            static_cast<std::uint64_t>(info.date));
  EXPECT_TRUE(unzipper.CloseZip());
  // With no archive open there is nothing to close, which counts as false, and the file count
  // falls to 0.
  EXPECT_FALSE(unzipper.CloseZip());
  EXPECT_EQ(unzipper.GetFileCount(), 0u);
}

TEST_F(UnzipperTest, AFolderEntryAloneCreatesNothing) {
  CUnzipper unzipper(W(Zip({{"only/", ""}, {"x.json", "1"}})));
  ASSERT_TRUE(unzipper.GotoFirstFile());
  EXPECT_TRUE(unzipper.UnzipFile(nullptr));  // into the archive's folder
  EXPECT_FALSE(fs::exists(dir_.str() + "/only"));
  ASSERT_TRUE(unzipper.GotoNextFile());
  EXPECT_TRUE(unzipper.UnzipFile(nullptr));
  EXPECT_EQ(qeltest::ReadFile(dir_.str() + "/x.json"), "1");
}

TEST_F(UnzipperTest, EntriesNeverLeaveTheTargetFolder) {
  // Parent steps with either slash, absolute paths and drive prefixes. "a/../../escape.json"
  // starts inside the target but goes one level down and two up, so it would land one level above
  // it.
  const char* names[] = {"../escape.json", "a/../../escape.json", "..\\escape.json", "/tmp/abs.json",
                         "\\abs.json",     "C:escape.json",       "C:/escape.json",  "ok/../../escape.json"};
  for (const char* name : names) {
    fs::remove_all(Out());
    // The target sits one level below Out(), so a name that climbs one step would show in Out()
    // and one that climbs two steps in dir_; both places are checked.
    fs::create_directories(Out() + "/inner");
    CUnzipper unzipper(W(Zip({{name, "planted"}, {"good.json", "fine"}})));
    EXPECT_TRUE(unzipper.UnzipTo(W(Out() + "/inner"))) << name;
    EXPECT_EQ(qeltest::ReadFile(Out() + "/inner/good.json"), "fine") << name;
    EXPECT_FALSE(fs::exists(Out() + "/escape.json")) << name;
    EXPECT_FALSE(fs::exists(dir_.str() + "/escape.json")) << name;
    // Counting all files below Out() also catches a planted entry written under a changed name;
    // the one file expected is good.json.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(Out()))
      if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 1u) << name;
  }
  EXPECT_TRUE(CUnzipper::IsSafeEntryName(u"a\\b.json"));
  // Two dots inside a name are not a parent step; just a whole ".." part is.
  EXPECT_TRUE(CUnzipper::IsSafeEntryName(u"a..b.json"));
  EXPECT_FALSE(CUnzipper::IsSafeEntryName(u""));
}

TEST_F(UnzipperTest, AnOversizedEntryIsRefusedWhole) {
  // One byte over the limit: 16777216 + 1. The second archive below holds exactly 16777216 bytes
  // and passes, so the limit is inclusive.
  const std::string big(CUnzipper::kMaxEntryBytes + 1, 'z');
  CUnzipper unzipper(W(Zip({{"a.json", "first"}, {"big.json", big}, {"c.json", "after"}})));
  EXPECT_FALSE(unzipper.UnzipTo(W(Out())));
  EXPECT_EQ(qeltest::ReadFile(Out() + "/a.json"), "first");  // what was written stays
  EXPECT_FALSE(fs::exists(Out() + "/big.json"));
  CUnzipper exact(W(Zip({{"max.json", std::string(CUnzipper::kMaxEntryBytes, 'm')}})));
  EXPECT_TRUE(exact.UnzipTo(W(Out())));
  EXPECT_EQ(fs::file_size(Out() + "/max.json"), CUnzipper::kMaxEntryBytes);
}

TEST_F(UnzipperTest, ProgressCountsBytesAndCanStopTheExtraction) {
  CUnzipper unzipper(W(Zip({{"a.json", std::string(100, 'a')}, {"b.json", std::string(50, 'b')}})));
  std::vector<CUnzipper::Progress> seen;
  unzipper.SetProgressCallback([&](const CUnzipper::Progress& p) {
    seen.push_back(p);
    return 0;
  });
  ASSERT_TRUE(unzipper.UnzipTo(W(Out())));
  // Two small entries give one report apiece, and bytesWritten runs on across entries: 100 + 50 =
  // 150.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].phase, 2);
  EXPECT_EQ(seen[1].bytesWritten, 150u);
  CUnzipper stopped(W(Zip({{"a.json", "x"}})));
  stopped.SetProgressCallback([](const CUnzipper::Progress&) { return 1; });
  // The first extraction left an a.json in Out(); without removing it the last check would find
  // that file.
  fs::remove_all(Out());
  EXPECT_FALSE(stopped.UnzipTo(W(Out())));
  EXPECT_FALSE(fs::exists(Out() + "/a.json"));
}

TEST_F(UnzipperTest, WhatIsNotAnArchiveDoesNotOpen) {
  qeltest::WriteFile(dir_.str() + "/text.zip", "not a zip at all");
  const std::string good = Zip({{"a.json", std::string(3000, 'q')}});
  std::string bytes = qeltest::ReadFile(good);
  // A ZIP archive keeps its directory at the end, so the first half has lost it and cannot open.
  // The flipped copy keeps its directory and the damage shows when the entry is extracted.
  qeltest::WriteFile(dir_.str() + "/cut.zip", bytes.substr(0, bytes.size() / 2));
  std::string flipped = bytes;
  flipped[60] = static_cast<char>(flipped[60] ^ 0x55);  // inside the compressed data
  qeltest::WriteFile(dir_.str() + "/flipped.zip", flipped);
  fs::create_directories(dir_.str() + "/folder.zip");
  for (const char* name : {"text.zip", "cut.zip", "missing.zip", "folder.zip"}) {
    CUnzipper unzipper;
    EXPECT_FALSE(unzipper.OpenZip(W(dir_.str() + "/" + name))) << name;
    EXPECT_EQ(unzipper.GetFileCount(), 0u) << name;
    EXPECT_FALSE(unzipper.UnzipTo(W(Out()))) << name;
  }
  CUnzipper damaged(W(dir_.str() + "/flipped.zip"));
  EXPECT_FALSE(damaged.UnzipTo(W(Out())));
  EXPECT_FALSE(fs::exists(Out() + "/a.json"));
  CUnzipper none;
  EXPECT_FALSE(none.GotoFirstFile());
  CUnzipper::EntryInfo info;
  EXPECT_FALSE(none.GetFileInfo(info));
  EXPECT_FALSE(none.UnzipFile(nullptr));
  // An archive without entries makes UnzipTo answer false: extracting nothing does not count as
  // success.
  CUnzipper empty(W(Zip({})));
  EXPECT_FALSE(empty.UnzipTo(W(Out())));
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
