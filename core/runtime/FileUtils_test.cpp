/*
 * Runs the path, file and SDK folder helpers against real files and checks the outcome mostly
 * through the standard library and test helpers, so a helper is not judged by its own answer.
 * Fixture tests build their paths under Root(), and several deny writes to a subtree to force the
 * failure path. Steps within a test build on each other: later expectations count on what earlier
 * calls wrote, moved or deleted. Two tests form a pair, where one starts the other as a child
 * process and kills it in mid-write.
 */
#include "core/runtime/FileUtils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/testsupport_RuntimeFolders.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::RuntimeFolders;
// The helpers take UTF-16 while the tests build paths as UTF-8. U turns results back so that a
// failed comparison prints readable text.
std::u16string W(const std::string& s) { return Utf8ToWideString(s); }
std::string U(const std::u16string& s) { return WideToUtf8String(s); }

TEST(PathAppendTest, JoinsAsTheSystemDoes) {
  // Only the separator at the joint is normalized in a relative path: ".\rel\" plus "name" keeps
  // its first backslash and gives ".\rel/name". In the absolute case "/data/a" plus
  // "../b/./c.txt", ".." drops "a" and "." vanishes, giving "/data/b/c.txt".
  struct Case {
    std::u16string dir, name, want;
  } cases[] = {
      {u"/data/folder\\", u"file.txt", u"/data/folder/file.txt"},
      {u"/data/folder/", u"file.txt", u"/data/folder/file.txt"},
      {u"./rel", u"name", u"./rel/name"},
      {u".\\rel\\", u"name", u".\\rel/name"},
      {u"./rel/", u"/name", u"./rel/name"},
      {u"/data/a", u"../b/./c.txt", u"/data/b/c.txt"},
      {u"/data/a", u"", u"/data/a"},
      {u"/", u"x", u"/x"},
  };
  for (const auto& c : cases) {
    std::u16string out;
    PathAppend(c.dir, out, c.name);
    EXPECT_EQ(U(out), U(c.want)) << U(c.dir) << " + " << U(c.name);
  }
}

TEST(PathPartsTest, NamesExtensionsAndParents) {
  std::u16string out;
  GetParentFolder(u"/a/b/c.txt", out);
  EXPECT_EQ(out, u"/a/b");
  GetFileName(u"C:\\x\\y.log", out);
  EXPECT_EQ(out, u"y.log");
  GetFileNameWithoutExtension(u"/x/QelSdkUI.log", out);
  EXPECT_EQ(out, u"QelSdkUI");
  // Only the last extension is exchanged, so "a.b.txt" keeps its ".b".
  ReplaceExtension(u"/x/a.b.txt", out, u".json");
  EXPECT_EQ(out, u"/x/a.b.json");
  ReplaceExtension(u"/x/a.txt", out, nullptr);
  EXPECT_EQ(out, u"/x/a");
  // A leading dot belongs to the name and does not start an extension.
  EXPECT_EQ(GetFileExtension(u"/x/.hidden"), u"");
  EXPECT_TRUE(IsRelativePath(u"a\\b"));
  EXPECT_FALSE(IsRelativePath(u"/a"));
  // Equality ignores both letter case and the kind of separator.
  EXPECT_TRUE(PathsEqual(u"/A/b\\C", u"/a/B/c"));
  EXPECT_TRUE(IsPathPrefix(u"/a/b", u"/a/b/c"));
  EXPECT_EQ(GetPathRoot(u"/a/b"), u"/");
}

class FilesTest : public RuntimeFolders {};

TEST_F(FilesTest, ReadTextDecodesEachByteOrderMark) {
  // The lengths are explicit because the literals hold zero bytes, at which a plain std::string
  // constructor would stop. The row with FF FE E9 00 is little-endian U+00E9, which is C3 A9 in
  // UTF-8. Text without a mark passes through as it is and ends at its first zero byte, so
  // "cut\0here" reads as "cut".
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {std::string("\xEF\xBB\xBF{}", 5), "{}"},
      {std::string("\xFF\xFE{\0}\0", 6), "{}"},
      {std::string("\xFE\xFF\0{\0}", 6), "{}"},
      {std::string("\xFE\xFF\x01\x00", 4), "\xC4\x80"},  // U+0100: big-endian, not read backwards
      {std::string("\xFF\xFE\xe9\x00", 4), "\xC3\xA9"},
      {"plain", "plain"},
      {std::string("cut\0here", 8), "cut"},
      {"", ""},
  };
  // The index is raised while the path is built, so the message for file t0 says "case 1".
  int i = 0;
  for (const auto& c : cases) {
    std::string path = Root() + "/t" + std::to_string(i++);
    qeltest::WriteFile(path, c.bytes);
    // The old content shows that the output is replaced even when the file is empty.
    std::string out = "stale";
    EXPECT_TRUE(ReadTextFileUtf8(W(path), out));
    EXPECT_EQ(out, c.want) << "case " << i;
  }
  // A failed read must clear the output too, not leave the caller with earlier text.
  std::string out = "stale";
  EXPECT_FALSE(ReadTextFileUtf8(W(Root() + "/missing"), out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(ReadTextFileUtf8(W(Root()), out));  // a folder
}

TEST_F(FilesTest, WriteFileAtomicModes) {
  const std::u16string path = W(Root() + "/sub/dir/file.txt");
  EXPECT_TRUE(WriteStringToFile(path, "direct", nullptr, nullptr));  // the folder is created
  EXPECT_EQ(qeltest::ReadFile(Root() + "/sub/dir/file.txt"), "direct");

  // An empty suffix selects ".saving", while the null suffix above writes the file directly. After
  // success the temporary name must be gone in both suffix cases.
  EXPECT_TRUE(WriteStringToFile(path, "through temp", u"", nullptr));
  EXPECT_EQ(qeltest::ReadFile(Root() + "/sub/dir/file.txt"), "through temp");
  EXPECT_FALSE(FileExists(path + u".saving"));
  EXPECT_TRUE(WriteStringToFile(path, "custom", u".tmp", nullptr));
  EXPECT_FALSE(FileExists(path + u".tmp"));

  // The first call stores its open handle in kept and the second goes on where that one stopped,
  // which gives "one,two". Size -1 writes nothing and returns false even though it closes the
  // handle and nulls it, so that false is not an error here.
  HANDLE kept = nullptr;
  EXPECT_TRUE(WriteStringToFile(path, "one,", nullptr, &kept));
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(WriteStringToFile(path, "two", nullptr, &kept));
  EXPECT_FALSE(WriteFileAtomic(path, nullptr, -1, 0, nullptr, &kept));  // closes
  EXPECT_EQ(kept, nullptr);
  EXPECT_EQ(qeltest::ReadFile(Root() + "/sub/dir/file.txt"), "one,two");

  // An offset places the data in the new file; a negative one appends.
  EXPECT_TRUE(WriteFileAtomic(path, "xy", 2, 3, nullptr, nullptr));
  // The file held seven bytes before. Five remain, three zeros for the gap and then "xy", so a
  // call without a kept handle starts from an empty file.
  EXPECT_EQ(qeltest::ReadFile(Root() + "/sub/dir/file.txt"), std::string("\0\0\0xy", 5));
  EXPECT_TRUE(WriteFileAtomic(path, "z", 1, -1, nullptr, nullptr));
  EXPECT_EQ(qeltest::ReadFile(Root() + "/sub/dir/file.txt"), "z");
  EXPECT_FALSE(WriteStringToFile(path, "", nullptr, nullptr));  // 0 bytes written is a failure
  // This comes last because the writes above need the same folder to be writable.
  qeltest::platform::DenyWritesUnder(Root() + "/sub");
  EXPECT_FALSE(WriteStringToFile(path, "denied", u"", nullptr));
}

TEST_F(FilesTest, MoveReplaceKeepsTheTargetUntilTheNewFileIsIn) {
  qeltest::WriteFile(Root() + "/new", "new");
  qeltest::WriteFile(Root() + "/old", "old");
  EXPECT_TRUE(MoveFileReplace(W(Root() + "/new"), W(Root() + "/old"), true));
  EXPECT_EQ(qeltest::ReadFile(Root() + "/old"), "new");
  qeltest::WriteFile(Root() + "/other", "other");
  // With replace false an existing target makes the move fail and stays as it was.
  EXPECT_FALSE(MoveFileReplace(W(Root() + "/other"), W(Root() + "/old"), false));
  EXPECT_EQ(qeltest::ReadFile(Root() + "/old"), "new");
  std::filesystem::create_directories(Root() + "/dirtarget/inner");
  qeltest::WriteFile(Root() + "/src", "src");
  // A folder in the way is kept with what it holds; the move fails.
  EXPECT_FALSE(MoveFileReplace(W(Root() + "/src"), W(Root() + "/dirtarget"), true));
  EXPECT_TRUE(std::filesystem::is_directory(Root() + "/dirtarget/inner"));
  EXPECT_EQ(qeltest::ReadFile(Root() + "/src"), "src");
  // The rename onto a folder fails after the temporary file was written, so the write has to
  // report failure and also remove that file.
  EXPECT_FALSE(WriteStringToFile(W(Root() + "/dirtarget"), "x", u"", nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(Root() + "/dirtarget/inner"));
  EXPECT_FALSE(std::filesystem::exists(Root() + "/dirtarget.saving"));
  // Moving a path onto itself succeeds without touching the disk content: "same" was never
  // created.
  EXPECT_TRUE(MoveFileReplace(W(Root() + "/same"), W(Root() + "/same"), true));
  qeltest::WriteFile(Root() + "/a", "a");
  // The copy creates the missing parent folders "deep" and "er".
  EXPECT_TRUE(CopyFileTo(W(Root() + "/a"), W(Root() + "/deep/er/b")));
  EXPECT_EQ(qeltest::ReadFile(Root() + "/deep/er/b"), "a");
  EXPECT_FALSE(CopyFileTo(W(Root() + "/none"), W(Root() + "/c")));
}

TEST_F(FilesTest, MoveReplaceOverAReadOnlyFileReplacesItInOneStep) {
  const std::string target = Root() + "/settings.json";
  qeltest::WriteFile(target, "old");
  ASSERT_TRUE(SetFileAttributesW(W(target).c_str(), FILE_ATTRIBUTE_READONLY));
  // A file already lies at the temporary name. The write must cope with it and still replace the
  // read-only target.
  qeltest::WriteFile(Root() + "/settings.json.saving", "new");
  EXPECT_TRUE(WriteStringToFile(W(target), "new", u".saving", nullptr));
  EXPECT_EQ(qeltest::ReadFile(target), "new");
  EXPECT_FALSE(std::filesystem::exists(Root() + "/settings.json.saving"));
}

// The child side of the test below: writes two contents in turn through the
// temporary file, forever, until it is killed.
TEST(AtomicWriteChild, WriteUntilKilled) {
  // In a normal run the variable is not set and the test skips, since the loop below has no end of
  // its own.
  const char* target = getenv("QEL_ATOMIC_WRITE_TARGET");
  if (!target) GTEST_SKIP() << "only run as a child process";
  // The contents differ in both letter and length, so a cut-off or mixed file matches neither.
  const std::string a(200000, 'a'), b(300000, 'b');
  const std::u16string path = W(target);
  for (unsigned i = 0;; ++i) {
    ASSERT_TRUE(WriteStringToFile(path, i % 2 ? b : a, u"", nullptr));
    // One byte goes to descriptor 3 after the fourth write, when each content has replaced the
    // target twice. The descriptor must be open in the child or the assertion ends the loop.
    if (i == 3) {
      ASSERT_EQ(::write(3, "R", 1), 1);
    }
  }
}

TEST_F(FilesTest, AReaderNeverSeesAHalfWrittenOrMissingFileEvenWhenTheWriterIsKilled) {
  const std::string target = Root() + "/settings.json";
  // The target must exist before the child starts, or an early check could find it missing for a
  // harmless reason.
  qeltest::WriteFile(target, std::string(200000, 'a'));
  const pid_t pid = qeltest::SpawnTestChild("AtomicWriteChild.WriteUntilKilled", "QEL_ATOMIC_WRITE_TARGET=" + target);
  ASSERT_GT(pid, 0);

  // A failed ASSERT inside the lambda leaves only the lambda, so the remaining rounds still run.
  auto check = [&](int round) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(ReadFileBytes(W(target), bytes)) << "missing in round " << round;
    const std::string s(bytes.begin(), bytes.end());
    const bool whole = s == std::string(200000, 'a') || s == std::string(300000, 'b');
    ASSERT_TRUE(whole) << "round " << round << ": " << s.size() << " bytes";
  };
  for (int i = 0; i < 300; ++i) check(i);
  kill(pid, SIGKILL);  // somewhere in the middle of a write
  int status = 0;
  // Waiting first makes sure the writer is gone before the last check. Ending by signal also shows
  // that it was still looping and had not stopped on a failed assertion.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  check(-1);
}

TEST_F(FilesTest, DeletionForcesReadOnlyFilesAndNeverFollowsLinks) {
  std::filesystem::create_directories(Root() + "/tree/sub/deeper");
  std::filesystem::create_directories(Root() + "/outside");
  qeltest::WriteFile(Root() + "/outside/keep.txt", "keep");
  qeltest::WriteFile(Root() + "/tree/a.txt", "a");
  qeltest::WriteFile(Root() + "/tree/sub/b.txt", "b");
  qeltest::WriteFile(Root() + "/tree/sub/deeper/ro.txt", "ro");
  SetFileAttributesW(W(Root() + "/tree/sub/deeper/ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  std::filesystem::create_directory_symlink(Root() + "/outside", Root() + "/tree/junction");

  EXPECT_TRUE(DeleteFileForced(W(Root() + "/tree/sub/deeper/ro.txt")));
  // The result counts removed entries, and 0 means the folder was left alone.
  EXPECT_EQ(DeletePath(W(Root() + "/tree/sub"), false), 0);  // not empty
  // The link counts as one entry and is removed itself, while the folder it points to keeps its
  // file.
  EXPECT_EQ(DeletePath(W(Root() + "/tree/junction"), true), 1);
  EXPECT_EQ(qeltest::ReadFile(Root() + "/outside/keep.txt"), "keep");
  std::filesystem::create_directory_symlink(Root() + "/outside", Root() + "/tree/junction2");
  EXPECT_EQ(DeletePath(W(Root() + "/tree"), true), 6);  // a.txt, b.txt, deeper, sub, junction2, tree
  EXPECT_FALSE(FileExists(W(Root() + "/tree")));
  EXPECT_EQ(qeltest::ReadFile(Root() + "/outside/keep.txt"), "keep");
  // Deleting a tree that is already gone reports false.
  EXPECT_FALSE(DeleteFolderTree(W(Root() + "/tree")));
  EXPECT_TRUE(DeleteFolderTree(W(Root() + "/outside")));
}

TEST_F(FilesTest, SizesTimesAndWalkAnswers) {
  std::filesystem::create_directories(Root() + "/w/skip");
  qeltest::WriteFile(Root() + "/w/one", "12345");
  qeltest::WriteFile(Root() + "/w/skip/two", "123");
  // The size of a folder includes its subfolders: 5 bytes in "one" plus 3 in "skip/two".
  EXPECT_EQ(GetPathSize(W(Root() + "/w")), 8u);
  EXPECT_EQ(GetPathSize(W(Root() + "/w/one")), 5u);
  EXPECT_GT(GetPathSize(u"/"), 0u);
  int visited = 0;
  WalkFolder(W(Root() + "/w"), [&](const std::u16string& p, const WIN32_FIND_DATAW* e) {
    // The closing call for a folder has a null entry, so counting only real entries keeps a folder
    // from being counted twice.
    if (e) ++visited;
    return p.find(u"skip") != std::u16string::npos ? kWalkSkip : kWalkContinue;
  });
  EXPECT_EQ(visited, 2);  // one and skip, not skip/two

  const std::u16string f = W(Root() + "/w/one");
  const std::uint64_t t = UnixSecondsToFileTime(1700000000);
  // File time starts 11644473600 seconds before the Unix epoch: (1700000000 + 11644473600) *
  // 10000000 gives this value.
  EXPECT_EQ(t, 133444736000000000ULL);
  EXPECT_TRUE(SetFileModificationTime(f, t));
  EXPECT_EQ(GetFileModificationTime(f), t);
  EXPECT_EQ(FileTimeToUnixSeconds(t), 1700000000u);
  EXPECT_EQ(GetFileModificationTime(W(Root() + "/none")), 0u);
}

TEST(FileVersionTest, ReadsTheFixedVersionOfAModuleFile) {
  // The four version parts take 16 bits each with the major part on top, so 2.5.300.4000 compares
  // correctly as a plain number.
  EXPECT_EQ(GetFileVersion(W(QEL_RESOURCE_MODULE)), (2ull << 48) | (5ull << 32) | (300ull << 16) | 4000ull);
  EXPECT_EQ(GetFileVersion(u"/nonexistent.so"), 0u);
  EXPECT_EQ(GetFileVersion(W(std::string(QEL_RUNTIME_TESTDATA) + "/consent.html")), 0u);
}

class DataFolderTest : public RuntimeFolders {};

TEST_F(DataFolderTest, RoamingFirstProgramDataAsFallbackAndAlternate) {
  std::u16string data, consent, bin, lumaris;
  ASSERT_TRUE(GetSdkDataFolder(data));
  EXPECT_EQ(U(data), DataFolder());
  EXPECT_FALSE(FileExists(data));  // not created here
  GetSdkDataFolder(data, u"Log/QelSdkUI.log");
  EXPECT_EQ(U(data), DataFolder() + "/Log/QelSdkUI.log");
  // The alternate is the place not chosen for the data: with the data in the roaming folder, it
  // lies under ProgramData.
  ASSERT_TRUE(GetAlternateConsentFolder(consent));
  EXPECT_EQ(U(consent), Root() + "/ProgramData/Tessaron/QELSDK/UserConsent");
  GetCommonSdkBinFolder(bin);
  EXPECT_EQ(U(bin), Root() + "/CommonProgramFiles/Tessaron/QelDesktopSDK/bin");
  GetCommonLumarisBinFolder(lumaris);
  EXPECT_EQ(U(lumaris), Root() + "/CommonProgramFiles/Tessaron/QelLumarisClient/bin");
  EXPECT_TRUE(std::filesystem::is_empty(Root() + "/RoamingAppData"));  // the probe cleaned up
}

TEST_F(DataFolderTest, AReadOnlyRoamingFolderMovesTheDataToProgramData) {
  // Denying writes makes the two locations swap roles compared with the test above.
  qeltest::platform::DenyWritesUnder(Root() + "/RoamingAppData");
  std::u16string data, consent;
  GetSdkDataFolder(data);
  EXPECT_EQ(U(data), Root() + "/ProgramData/Tessaron/QELSDK");
  GetAlternateConsentFolder(consent);
  EXPECT_EQ(U(consent), DataFolder() + "/UserConsent");
}

TEST_F(DataFolderTest, AServiceAccountUsesProgramDataForBoth) {
  std::u16string data, alt;
  ChooseSdkDataFolders(true, data, alt);
  EXPECT_EQ(U(data), Root() + "/ProgramData/Tessaron/QELSDK");
  EXPECT_EQ(U(alt), Root() + "/ProgramData/Tessaron/QELSDK");
}

TEST_F(DataFolderTest, WritableProbeWalksUpToAnExistingFolder) {
  // None of these levels exist, so the answer comes from Root(), the nearest folder that does.
  EXPECT_TRUE(IsFolderWritable(W(Root() + "/does/not/exist/yet")));
  qeltest::WriteFile(Root() + "/file", "x");
  EXPECT_TRUE(IsFolderWritable(W(Root() + "/file")));
  EXPECT_FALSE(IsFolderWritable(u""));
  qeltest::platform::DenyWritesUnder(Root());
  EXPECT_FALSE(IsFolderWritable(W(Root() + "/does/not/exist/yet")));
}

TEST_F(DataFolderTest, KnownFolderKindsAndUniqueNames) {
  std::u16string p;
  EXPECT_TRUE(GetKnownFolder(kFolderLocalAppData, p, false));
  EXPECT_EQ(U(p), Root() + "/LocalAppData");
  EXPECT_TRUE(GetKnownFolder(kFolderHostExePath, p, false));
  // The expected path is canonical because /proc/self/exe is itself a link.
  EXPECT_EQ(U(p), std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_TRUE(GetKnownFolder(kFolderModulePath, p, false));  // this code is linked into the test program
  EXPECT_EQ(U(p), std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_TRUE(GetKnownFolder(kFolderHostExeFolder, p, false));
  EXPECT_EQ(U(p), std::filesystem::canonical("/proc/self/exe").parent_path().string());
  EXPECT_FALSE(GetKnownFolder(42, p, false));
  // The folder is missing at first, and the true argument below asks for it to be created.
  qeltest::platform::SetKnownFolder("LocalAppData", Root() + "/made/here");
  EXPECT_TRUE(GetKnownFolder(kFolderLocalAppData, p, true));
  EXPECT_TRUE(IsDirectory(p));

  // "probe.1" and "probe1.1" are taken, so the search moves from the bare stem past 1 and settles
  // on 2.
  qeltest::WriteFile(Root() + "/probe.1", "");
  qeltest::WriteFile(Root() + "/probe1.1", "");
  EXPECT_EQ(U(MakeUniqueFileName(W(Root()), u"probe", u"1")), Root() + "/probe2.1");
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
