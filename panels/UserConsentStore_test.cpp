/*
 * Checks the consent store against real files: path building, reading, freshness, saving with its
 * mirror, interrupted and killed writes, and the functions that work on preference arrays. The
 * store tests share a fixture that supplies the data, consent and alternate folders; they write
 * raw content or save through the store, then compare what it reads back with what lies on disk.
 * Tables of small structs carry the inputs and the expected answers. The kill test runs another
 * test of this program as a child process that saves in a loop while the parent reads. Where a
 * test changes the folder root or makes it unwritable, the cached data folder is reset before the
 * store is used.
 */
#include "panels/UserConsentStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/runtime/FileUtils.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "panels/testsupport_ConsentFixture.h"
#include "platform/win32/testsupport_files.h"
#include "tests/support/testsupport_LogCapture.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::panels::Json;

using qeltest::panels::ConsentTest;

// A valid record with all three consents decided and "userActionRequired" false. The default
// record has the same number of entries but that flag true, so the flag alone tells which of the
// two a read gave out.
constexpr const char* kRecord = R"({"userId": "u-1234567", "preferences": [
    {"consentId": "VORN_PUD_CONTRACTUAL_NECESSITY_DESKTOP", "optIn": true},
    {"consentId": "VORN_PUD_OPTIMIZATION_IMPROVEMENT_DESKTOP", "optIn": false},
    {"consentId": "VORN_PUD_GO_TO_MARKET_DESKTOP", "optIn": true}], "userActionRequired": false})";

class StoreTest : public ConsentTest {
 protected:
  // Puts the path together by hand instead of asking the store, so the path tests compare against
  // an independent answer. An empty user is not mapped here; pass "UnNamed" for the anonymous
  // record.
  std::string RecordFile(const std::string& user) const { return ConsentFolder() + "/" + user + ".json"; }
};

// A locale is never refused: the separator becomes a hyphen, the language lower case and the later
// parts upper case ("zh_hant_tw" gives "zh-HANT-TW"), and what does not look like a locale falls
// back to "en". User ids follow the opposite rule: a bad one gives an empty path, because falling
// back would mix up two users' records.
TEST_F(StoreTest, PathsNormaliseLocalesAndRefuseBadNames) {
  struct Case {
    const char* locale;
    const char* file;
  } cases[] = {{"fr_ca", "fr-CA.json"}, {"fr-BE", "fr-BE.json"}, {"", "en.json"},          {"EN_us", "en-US.json"},
               {"..\\..\\x", "en.json"}, {"de.txt", "en.json"},   {"zh_hant_tw", "zh-HANT-TW.json"},
               {"UnNamed", "en.json"},   {"u1234567", "en.json"}, {"x", "en.json"}, {"xx", "xx.json"}};
  for (const Case& c : cases) {
    EXPECT_EQ(WideToUtf8String(GetLocaleCopyFilePath(c.locale)), ConsentFolder() + "/" + c.file) << c.locale;
    EXPECT_EQ(WideToUtf8String(GetAlternateLocaleCopyFilePath(c.locale)), AlternateFolder() + "/" + c.file)
        << c.locale;
  }
  EXPECT_EQ(WideToUtf8String(GetUserConsentFilePath("")), RecordFile("UnNamed"));
  EXPECT_EQ(WideToUtf8String(GetUserConsentFilePath("u-1234567")), RecordFile("u-1234567"));
  EXPECT_EQ(WideToUtf8String(GetAlternateUserConsentFilePath("u-1234567")), AlternateFolder() + "/u-1234567.json");
  // Records and locale copies share one folder, so an id shaped like a locale would name the copy
  // file en.json.
  EXPECT_TRUE(GetUserConsentFilePath("en").empty());
  EXPECT_TRUE(GetUserConsentFilePath("../../evil").empty());
  EXPECT_EQ(WideToUtf8String(GetUserInfoFilePath()), DataFolder() + "/ui.json");
  EXPECT_EQ(WideToUtf8String(GetUserConsentFolderPath(u"")), ConsentFolder());
}

// Content that does not parse, a value that is not an object and an id that is not a string all
// give "". The number 7 is not turned into "7".
TEST_F(StoreTest, UserInfoGivesItsUserIdOrNothing) {
  const std::string path = DataFolder() + "/ui.json";
  struct Case {
    const char* text;
    const char* id;
  } cases[] = {{"{\n    \"user_id\": \"u-1234567\"\n}", "u-1234567"}, {"", ""}, {"{}", ""}, {"[1]", ""},
               {"{\"user_id\": 7}", ""}, {"{\"user_id\": \"trunc", ""}};
  for (const Case& c : cases) {
    qeltest::WriteFile(path, c.text);
    EXPECT_EQ(GetUserIdFromUserInfo(W(path)), c.id) << c.text;
  }
  EXPECT_EQ(GetUserIdFromUserInfo(W(DataFolder() + "/none.json")), "");
}

// With fallback the record is filled in although the result is false, so a caller must use the
// result, not the content, to tell a stored record from the default one.
TEST_F(StoreTest, DefaultRecordHasTheThreeUndecidedConsents) {
  JsonValue record;
  EXPECT_FALSE(ReadUserConsentFromFile(record, "u-1234567", true));
  EXPECT_EQ(record, Json(R"({"preferences": [
      {"consentId": "VORN_PUD_CONTRACTUAL_NECESSITY_DESKTOP", "optIn": null},
      {"consentId": "VORN_PUD_OPTIMIZATION_IMPROVEMENT_DESKTOP", "optIn": null},
      {"consentId": "VORN_PUD_GO_TO_MARKET_DESKTOP", "optIn": null}], "userActionRequired": true})"));
  // The variable still holds the default record from the call before; without fallback the read
  // has to clear it to null instead of leaving the old content behind.
  EXPECT_FALSE(ReadUserConsentFromFile(record, "u-1234567", false));
  EXPECT_TRUE(record.IsNull());
}

// Three encodings of the same record must be read, while damaged, incomplete or oversized content
// must count as no record. The oversized case is valid JSON whose padding alone has the length of
// the limit, so the text around it takes the file over.
TEST_F(StoreTest, BadRecordFilesReadAsAbsent) {
  std::string utf16 = "\xFF\xFE";
  // The record is plain ASCII, so a zero byte after each character makes it little-endian UTF-16,
  // matching the byte-order mark put in front.
  for (char c : std::string(kRecord)) utf16 += std::string(1, c) + '\0';
  struct Case {
    const char* name;
    std::string content;
    bool valid;
  } cases[] = {
      {"plain", kRecord, true},
      {"bom", "\xEF\xBB\xBF" + std::string(kRecord), true},
      {"utf16", utf16, true},
      {"empty", "", false},
      {"truncated", std::string(kRecord).substr(0, 60), false},
      {"corrupted", std::string("\x01\x02garbage{{"), false},
      {"no preferences", R"({"userId": "u-1234567"})", false},
      {"empty preferences", R"({"preferences": []})", false},
      {"preferences not a list", R"({"preferences": "yes"})", false},
      {"array", "[1, 2, 3]", false},
      {"huge", R"({"preferences": [{"consentId": "a", "optIn": true}], "pad": ")" +
                   std::string(kMaxConsentFileBytes, 'x') + "\"}",
       false},
  };
  for (const Case& c : cases) {
    qeltest::WriteFile(RecordFile("u-1234567"), c.content);
    JsonValue record;
    EXPECT_EQ(ReadUserConsentFromFile(record, "u-1234567", true), c.valid) << c.name;
    // The oversized file holds a single entry, so a size of three also shows that none of its
    // content was used.
    EXPECT_EQ(record.Get("preferences").Size(), 3u) << c.name;  // the record or the default one
    EXPECT_EQ(record.Get("userActionRequired").AsBool(), !c.valid) << c.name;
  }
  // A folder where the file should be.
  std::filesystem::remove(RecordFile("u-1234567"));
  // The file left by the last case had to be removed first, since a folder cannot be created where
  // a file exists.
  std::filesystem::create_directories(RecordFile("u-1234567"));
  JsonValue record;
  EXPECT_FALSE(ReadUserConsentFromFile(record, "u-1234567", true));
  EXPECT_TRUE(record.Get("userActionRequired").AsBool());
}

// An interval of 0 or -5 has to behave like 24 hours: 23 hours old is fresh, and with 0 a file of
// 25 hours is not. With 2 the limit moves down, so 3 hours is stale and 1 hour fresh.
TEST_F(StoreTest, FreshnessFollowsTheIntervalSetting) {
  struct Case {
    const char* settings;
    long long ageSeconds;
    bool fresh;
  } cases[] = {
      {"{}", 23 * 3600, true},
      {"{}", 25 * 3600, false},
      {R"({"userPrefUpdateIntervalHour": 0})", 23 * 3600, true},
      {R"({"userPrefUpdateIntervalHour": 0})", 25 * 3600, false},
      {R"({"userPrefUpdateIntervalHour": -5})", 23 * 3600, true},
      {R"({"userPrefUpdateIntervalHour": 2})", 3 * 3600, false},
      {R"({"userPrefUpdateIntervalHour": 2})", 3600, true},
      {R"({"userPrefUpdateIntervalHour": 48})", 47 * 3600, true},
  };
  for (const Case& c : cases) {
    WriteSettings(c.settings);
    qeltest::WriteFile(RecordFile("u-1234567"), kRecord);
    // Ageing has to follow the write, because writing sets the modification time to now.
    Age(RecordFile("u-1234567"), c.ageSeconds);
    JsonValue record;
    EXPECT_EQ(ReadFreshConsentFromDisk(record, "u-1234567"), c.fresh) << c.settings << " age " << c.ageSeconds;
    // A stale record is not given out and no default takes its place: the variable stays null.
    EXPECT_EQ(record.IsNull(), !c.fresh) << c.settings << " age " << c.ageSeconds;
  }
  JsonValue record;
  EXPECT_FALSE(ReadFreshConsentFromDisk(record, "nobody-here"));  // missing: modified at time 0
  // The file is new and its content a valid record, so only the name can be the reason for the
  // refusal that follows.
  qeltest::WriteFile(DataFolder() + "/UserConsent/en.json", kRecord);
  EXPECT_FALSE(ReadFreshConsentFromDisk(record, "en"));  // a locale copy is never a record
}

// "lastUpdated" needs both the stamp flag and a named user; "UnNamed" and the empty id stay
// without it even when stamp is set. The record passed in is completed in place, which is why it
// can be compared with the file's text afterwards.
TEST_F(StoreTest, SavingCompletesTheRecordAndMirrorsItPrivately) {
  struct Case {
    const char* user;
    bool stamp;
    bool stamped;
  } cases[] = {{"u-1234567", true, true}, {"u-1234567", false, false}, {"UnNamed", true, false}, {"", true, false}};
  for (const Case& c : cases) {
    JsonValue record = Json(R"({"preferences": [{"consentId": "x", "optIn": true}]})");
    ASSERT_TRUE(SaveUserConsentToFile(record, c.user, c.stamp)) << c.user;
    // The id is stored as it was passed: for "" the member is empty although the file is called
    // UnNamed.json.
    EXPECT_EQ(record.Get("userId").AsStdString(), c.user);
    EXPECT_EQ(record.HasMember("lastUpdated"), c.stamped) << c.user << c.stamp;
    const std::string file = std::string(*c.user ? c.user : "UnNamed") + ".json";
    const std::string text = qeltest::ReadFile(ConsentFolder() + "/" + file);
    EXPECT_EQ(text, record.ToStdString(true)) << "indented by four";
    EXPECT_EQ(qeltest::ReadFile(AlternateFolder() + "/" + file), text);
    struct stat st {};
    ASSERT_EQ(::stat((AlternateFolder() + "/" + file).c_str(), &st), 0);
    // The mask 0077 picks out the group's and the others' permission bits. A mode of 0600 gives 0
    // here, while 0644 would give 044 and fail.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the machine-wide mirror is the owner's alone";
  }
  JsonValue keep = Json(R"({"userId": "someone-else", "preferences": []})");
  // Saving does not judge the record: an empty "preferences" list is written, although a later
  // read would treat that file as absent.
  ASSERT_TRUE(SaveUserConsentToFile(keep, "u-1234567", false));
  EXPECT_EQ(keep.Get("userId").AsStdString(), "someone-else");  // only added when absent
}

// Covers ids shaped like a locale and ids with path separators or a drive prefix. The existing
// en.json must keep its bytes, which shows that a refusal comes before any write.
TEST_F(StoreTest, RefusedUserIdsWriteNothing) {
  qeltest::WriteFile(ConsentFolder() + "/en.json", R"({"title": "copy"})");
  for (const char* user : {"en", "fr-CA", "../x", "..\\..\\x", "a/b", "C:x"}) {
    JsonValue record = DefaultConsentRecord();
    EXPECT_FALSE(SaveUserConsentToFile(record, user, true)) << user;
    JsonValue read;
    // Reading refuses the same ids, yet with fallback the caller still gets the default record to
    // work with.
    EXPECT_FALSE(ReadUserConsentFromFile(read, user, true)) << user;
    EXPECT_TRUE(read.Get("userActionRequired").AsBool()) << user;
  }
  EXPECT_EQ(qeltest::ReadFile(ConsentFolder() + "/en.json"), R"({"title": "copy"})");
  EXPECT_FALSE(std::filesystem::exists(Root() + "/RoamingAppData/Tessaron/x.json"));
  EXPECT_FALSE(std::filesystem::exists(ConsentFolder() + "/fr-CA.json"));
}

// The two savers treat a failed first write differently. A user record is still mirrored and the
// result is false; a locale copy stops there, returns 7 and leaves no mirror.
TEST_F(StoreTest, AnUnwritableDataFolderFailsTheSaveButTheMirrorIsWritten) {
  qeltest::LogCapture log;
  std::filesystem::create_directories(ConsentFolder());
  qeltest::platform::DenyWritesUnder(ConsentFolder());
  JsonValue record = DefaultConsentRecord();
  EXPECT_FALSE(SaveUserConsentToFile(record, "u-1234567", false));
  EXPECT_TRUE(std::filesystem::exists(AlternateFolder() + "/u-1234567.json"));
  EXPECT_NE(log.Text().find("SaveUserConsentToFile: Cannot write user consent to"), std::string::npos);
  EXPECT_EQ(SaveConsentCopyToLocaleFile(Json(R"({"consentCopy": {"title": "t"}})"), "de"), 7);
  EXPECT_FALSE(std::filesystem::exists(AlternateFolder() + "/de.json")) << "no mirror after a failed write";
  // Writing is allowed again from here on, so the next failure can come only from the folder that
  // occupies the record's name.
  qeltest::platform::ClearDeniedWrites();

  // A folder where the record file should be is kept with what it holds:
  // the save fails rather than deleting it.
  std::filesystem::create_directories(RecordFile("u-7654321") + "/inner");
  EXPECT_FALSE(SaveUserConsentToFile(record, "u-7654321", false));
  EXPECT_TRUE(std::filesystem::is_directory(RecordFile("u-7654321") + "/inner"));
  JsonValue read;
  EXPECT_FALSE(ReadUserConsentFromFile(read, "u-7654321", false));
}

TEST_F(StoreTest, WithTheUsersFolderUnwritableTheMachineFolderIsTheDataFolder) {
  qeltest::platform::DenyWritesUnder(Root() + "/RoamingAppData");
  // The data folder is chosen once and cached. Without the reset the store would keep using the
  // user's folder chosen earlier and the fallback would not be tried.
  ResetSdkDataFolderCache();
  JsonValue record = DefaultConsentRecord();
  EXPECT_TRUE(SaveUserConsentToFile(record, "u-1234567", false));
  EXPECT_EQ(SaveConsentCopyToLocaleFile(Json(R"({"consentCopy": {"title": "t"}})"), "nl"), 0);
  // The denial is lifted but the cache is not reset yet, so the read below still goes to the
  // machine folder in which the record was saved.
  qeltest::platform::ClearDeniedWrites();
  EXPECT_TRUE(std::filesystem::exists(AlternateFolder() + "/u-1234567.json"));
  EXPECT_TRUE(std::filesystem::exists(AlternateFolder() + "/nl.json"));
  EXPECT_FALSE(std::filesystem::exists(RecordFile("u-1234567")));
  JsonValue read;
  EXPECT_TRUE(ReadUserConsentFromFile(read, "u-1234567", false));
  // Later tests must resolve the user's folder again instead of inheriting the machine folder.
  ResetSdkDataFolderCache();
}

// A leftover temporary file must neither be read as the record nor stand in the way of the next
// save.
TEST_F(StoreTest, AnInterruptedSaveLeavesTheOldContent) {
  JsonValue first = Json(kRecord);
  ASSERT_TRUE(SaveUserConsentToFile(first, "u-1234567", false));
  const std::string before = qeltest::ReadFile(RecordFile("u-1234567"));
  // What a kill during the write leaves: the temporary file, the record untouched.
  qeltest::WriteFile(RecordFile("u-1234567") + ".saving", "{\"preferences\": [{\"cons");
  JsonValue read;
  EXPECT_TRUE(ReadUserConsentFromFile(read, "u-1234567", false));
  EXPECT_EQ(qeltest::ReadFile(RecordFile("u-1234567")), before);
  JsonValue second = DefaultConsentRecord();
  ASSERT_TRUE(SaveUserConsentToFile(second, "u-1234567", false));
  EXPECT_TRUE(ReadUserConsentFromFile(read, "u-1234567", false));
  // The first record has this flag false and the second true, so this proves that the second save
  // really replaced the content.
  EXPECT_TRUE(read.Get("userActionRequired").AsBool());
}

// The child side of the test below: saves two records in turn, forever,
// until it is killed.
TEST(ConsentSaveChild, SaveUntilKilled) {
  // In a normal run the variable is not set and the endless loop must not start, so the test skips
  // itself.
  const char* root = getenv("QEL_CONSENT_SAVE_ROOT");
  if (!root) GTEST_SKIP() << "only run as a child process";
  // The child is a process of its own and shares no folder root with its parent; it must be
  // pointed at the same tree and drop any cached folder before the first save.
  qeltest::platform::SetFolderRoot(root);
  ResetSdkDataFolderCache();
  JsonValue a = Json(kRecord), b = DefaultConsentRecord();
  // The padding makes this record far longer than the other, which widens the time in which a kill
  // can hit a write.
  b["pad"] = std::string(100000, 'b');
  for (unsigned i = 0;; ++i) {
    ASSERT_TRUE(SaveUserConsentToFile(i % 2 ? b : a, "u-1234567", false));
    // By now four saves are done, two of each record (a, b, a, b). The single byte on descriptor 3
    // signals this once.
    if (i == 3) {
      ASSERT_EQ(::write(3, "R", 1), 1);
    }
  }
}

// The record is saved before the child starts, so even the first read must find one. After that
// either record is acceptable, as both are valid.
TEST_F(StoreTest, AKilledSaveLeavesTheOldRecordOrTheNewNeverNone) {
  JsonValue first = Json(kRecord);
  ASSERT_TRUE(SaveUserConsentToFile(first, "u-1234567", false));
  const pid_t pid = qeltest::SpawnTestChild("ConsentSaveChild.SaveUntilKilled", "QEL_CONSENT_SAVE_ROOT=" + Root());
  ASSERT_GT(pid, 0);
  // A failed assertion in here leaves just the lambda, so the later rounds and the kill of the
  // child still happen.
  auto check = [&](int round) {
    JsonValue record;
    ASSERT_TRUE(ReadUserConsentFromFile(record, "u-1234567", false)) << "round " << round;
    JsonValue mirror;
    ASSERT_TRUE(mirror.Parse(qeltest::ReadFile(AlternateFolder() + "/u-1234567.json"))) << "mirror, round " << round;
  };
  for (int i = 0; i < 200; ++i) check(i);
  // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up a save.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child whose own save had failed would have left its loop and exited by itself, which this
  // tells apart from the kill.
  EXPECT_TRUE(WIFSIGNALED(status));
  check(-1);
}

// The argument decides first ("fr_ca" wins over the copy's own "de"), then the copy's "locale",
// then "en". An argument that is no locale also ends at "en".
TEST_F(StoreTest, CopiesAreSavedUnderTheirLocale) {
  struct Case {
    const char* response;
    const char* locale;
    const char* file;  // nullptr: nothing written
  } cases[] = {
      {R"({"consentCopy": {"title": "a", "locale": "de"}})", "fr_ca", "fr-CA.json"},
      {R"({"consentCopy": {"title": "a", "locale": "de"}})", "", "de.json"},
      {R"({"consentCopy": {"title": "a"}})", "", "en.json"},
      {R"({"consentCopy": {"title": "a"}})", "../../../x", "en.json"},
      {R"({"preferences": []})", "it", nullptr},
  };
  for (const Case& c : cases) {
    // Both folders go before each case, so a file from the previous one cannot satisfy a check.
    // For the response without a copy it also shows that not even the folder gets created.
    std::filesystem::remove_all(ConsentFolder());
    std::filesystem::remove_all(AlternateFolder());
    EXPECT_EQ(SaveConsentCopyToLocaleFile(Json(c.response), c.locale), 0) << c.response << c.locale;
    if (!c.file) {
      EXPECT_FALSE(std::filesystem::exists(ConsentFolder())) << c.locale;
      continue;
    }
    const std::string text = qeltest::ReadFile(ConsentFolder() + "/" + c.file);
    EXPECT_EQ(Json(text), Json(c.response).Get("consentCopy")) << c.file;
    EXPECT_EQ(qeltest::ReadFile(AlternateFolder() + "/" + c.file), text) << c.file;
  }
}

// A hint that is out of range or points at another entry only costs a search: "b" is found at 1
// with hints 99 and -3. For "-" nothing is searched, so hint 4 on four entries gives -1. The id
// "5" does not match the number 5.
TEST(ConsentIndex, EveryAnswerIndexesTheArray) {
  const JsonValue prefs = Json(R"([{"consentId": "a"}, {"consentId": "b"}, {"consentId": "c"}, {"consentId": 5}])");
  struct Case {
    const char* id;
    int hint;
    int index;
  } cases[] = {{"a", 0, 0}, {"c", 0, 2}, {"b", 1, 1}, {"b", 99, 1}, {"b", -3, 1}, {"zz", 0, -1}, {"", 0, -1},
               {"-", 2, 2}, {"-", 4, -1}, {"-", -1, -1}, {"-", 1000, -1}, {"5", 3, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(FindConsentIndex(prefs, c.id, c.hint), c.index) << c.id << " hint " << c.hint;
  EXPECT_EQ(FindConsentIndex(JsonValue(), "-", 0), -1);
  EXPECT_EQ(FindConsentIndex(Json(R"({"consentId": "a"})"), "a", 0), -1);
}

// "OptIN" sets all entries, a list only those whose id it names, and values that are already equal
// do not count as a change. In the longest case four unknown ids come before "a", so the walk must
// cover the whole update, not stop at the stored size of three. A null `after` means the stored
// array stays as it was.
TEST(ConsentChoices, SetOptedInAppliesOnlyWhatTheUpdateSays) {
  const std::string stored = R"([{"consentId": "a", "optIn": null}, {"consentId": "b", "optIn": false},
                                 {"consentId": "c", "optIn": true}])";
  struct Case {
    const char* name;
    const char* update;
    bool changed;
    const char* after;
  } cases[] = {
      {"all in", R"({"OptIN": true})", true,
       R"([{"consentId": "a", "optIn": true}, {"consentId": "b", "optIn": true}, {"consentId": "c", "optIn": true}])"},
      {"all out", R"({"OptIN": false})", true,
       R"([{"consentId": "a", "optIn": false}, {"consentId": "b", "optIn": false}, {"consentId": "c", "optIn": false}])"},
      {"no list and no OptIN", R"({"anything": 1})", false, nullptr},
      {"empty list and no OptIN", R"({"preferences": []})", false, nullptr},
      {"one entry", R"({"preferences": [{"consentId": "b", "optIn": true}]})", true,
       R"([{"consentId": "a", "optIn": null}, {"consentId": "b", "optIn": true}, {"consentId": "c", "optIn": true}])"},
      {"unknown id", R"({"preferences": [{"consentId": "zz", "optIn": true}]})", false, nullptr},
      {"equal values", R"({"preferences": [{"consentId": "b", "optIn": false}, {"consentId": "c", "optIn": true}]})",
       false, nullptr},
      {"more entries than stored", R"({"preferences": [{"consentId": "x"}, {"consentId": "y"}, {"consentId": "z"},
          {"consentId": "w"}, {"consentId": "a", "optIn": false}]})", true,
       R"([{"consentId": "a", "optIn": false}, {"consentId": "b", "optIn": false}, {"consentId": "c", "optIn": true}])"},
  };
  for (const Case& c : cases) {
    JsonValue prefs = Json(stored);
    EXPECT_EQ(SetOptedIn(prefs, Json(c.update)), c.changed) << c.name;
    EXPECT_EQ(prefs, Json(c.after ? c.after : stored)) << c.name;
    EXPECT_EQ(prefs.Size(), 3u) << c.name << ": never grows";
  }
  qeltest::LogCapture log;
  JsonValue prefs = Json(stored);
  SetOptedIn(prefs, Json(R"({"preferences": [{"consentId": "zz", "optIn": true}]})"));
  EXPECT_NE(log.Text().find("UserConsentCacheManager:SetOptedIn: skipping consent entry is invalid: "
                            "{\"consentId\":\"zz\",\"optIn\":true}"),
            std::string::npos);
  JsonValue none = Json("[]");
  // With nothing stored there is nothing to change, so even a blanket "OptIN" reports false and
  // adds no entry.
  EXPECT_FALSE(SetOptedIn(none, Json(R"({"OptIN": true})")));
  EXPECT_EQ(none.Size(), 0u);
}

// An explicit null for "optIn" counts as undecided, a missing "optIn" does not. The flag wins over
// decided entries, and a null record needs action while an empty object does not.
TEST(ConsentChoices, UserActionIsRequiredUntilEveryConsentIsDecided) {
  struct Case {
    const char* record;
    bool required;
  } cases[] = {{"null", true},
               {R"({"userActionRequired": true, "preferences": [{"consentId": "a", "optIn": true}]})", true},
               {R"({"preferences": [{"consentId": "a", "optIn": true}, {"consentId": "b", "optIn": null}]})", true},
               {R"({"preferences": [{"consentId": "a", "optIn": true}, {"consentId": "b"}]})", false},
               {R"({"userActionRequired": false, "preferences": [{"consentId": "a", "optIn": false}]})", false},
               {R"({"preferences": []})", false},
               {R"({})", false}};
  for (const Case& c : cases) EXPECT_EQ(IsUserActionRequired(Json(c.record)), c.required) << c.record;
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
