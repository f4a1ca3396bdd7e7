/*
 * Tests the default consent copies from the packed archive to the filled-in JSON. The tests cover
 * the archive's contents, the choice of an entry by locale, the rule for the first consent, the
 * filling of gaps and the extraction folder on disk. The fixture holds one folder string, which a
 * test passes to the functions under test and which is cleaned up afterwards. Expected values come
 * from the compiled-in English copy, the source files of the archive and short JSON texts written
 * in the tests.
 */
#include "panels/DefaultConsentCopy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "core/runtime/FileUtils.h"
#include "core/runtime/ResourceLoader.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "panels/CUnzipper.h"
#include "panels/testsupport_ConsentFixture.h"
#include "platform/win32/win32.h"
#include "tests/support/testsupport_LogCapture.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::panels::Json;

namespace fs = std::filesystem;
using qeltest::panels::ConsentTest;

// These 29 names are the whole archive: the tests expect 29 files, so a new locale needs an entry
// here and a change to both counts.
const char* const kLocales[] = {"cs", "da", "de", "en-CA", "en-GB", "en-US", "en", "es-MX", "es", "fi",
                                "fr-CA", "fr", "hu", "it", "ja", "ko", "nb", "nl", "no", "pl",
                                "pt-BR", "pt-PT", "pt", "ru", "sv", "tr", "zh-CN", "zh-HK", "zh-TW"};
// Position i holds the consent whose "order" is i + 1.
const char* const kIds[] = {"VORN_PUD_CONTRACTUAL_NECESSITY_DESKTOP", "VORN_PUD_OPTIMIZATION_IMPROVEMENT_DESKTOP",
                            "VORN_PUD_GO_TO_MARKET_DESKTOP"};

JsonValue English() { return Json(BuiltInEnglishConsentCopy()); }

// Sentences and phrases of the English texts (split at ". " and tags), so a
// translation that kept one of them shows.
std::vector<std::string> EnglishPhrases() {
  const JsonValue en = English();
  // The button text is left out because "OK" is also right in other languages, German among them,
  // and would be reported as untranslated.
  std::vector<std::string> texts = {en.Get("title").AsStdString(), en.Get("subtitle").AsStdString(),
                                    en.Get("selectAllText").AsStdString()};
  for (int i = 0; i < 3; ++i) {
    texts.push_back(en.Get("copies").At(i).Get("consentName").AsStdString());
    texts.push_back(en.Get("copies").At(i).Get("consentText").AsStdString());
  }
  std::vector<std::string> parts;
  SplitString(parts, en.Get("richText").AsStdString(), "<>.", -1);
  for (const std::string& p : parts) {
    const std::string t = Trim(p);
    // Drops what is not prose. Tag names such as "br" are too short, and the link tags, cut at the
    // dots of their addresses, leave pieces that hold a "=" or are short. "and read our" has
    // exactly 12 characters and is dropped too.
    if (t.size() > 12 && t.find('=') == std::string::npos) texts.push_back(t);
  }
  return texts;
}

class DefaultCopyTest : public ConsentTest {
 protected:
  void TearDown() override {
    // Does nothing on disk when the string is empty, so tests that never extract, or that have
    // already removed the folder, need no special case.
    RemoveDefaultCopyFolder(folder_);
    ConsentTest::TearDown();
  }
  std::u16string folder_;
};

TEST_F(DefaultCopyTest, EveryArchiveEntryIsACompleteCopyInItsOwnLanguage) {
  ExtractDefaultCopies(folder_);
  ASSERT_FALSE(folder_.empty());
  const std::string folder = WideToUtf8String(folder_);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.insert(e.path().filename().string());
  // The archive file is written into this same folder, so the count also shows that it was deleted
  // after the extraction.
  EXPECT_EQ(files.size(), 29u) << "the archive holds the entries and nothing else";
  const std::vector<std::string> english = EnglishPhrases();
  // Three general texts and six from the consents make nine, so at least two must come from the
  // introduction. Without this check a split that found nothing would weaken the search below
  // unnoticed.
  ASSERT_GE(english.size(), 11u) << "the English texts and the sentences of the introduction";
  for (const char* locale : kLocales) {
    const std::string name = std::string(locale) + ".json";
    ASSERT_TRUE(files.count(name)) << name;
    const std::string text = qeltest::ReadFile(folder + "/" + name);
    // rfind with position 0 tests for a prefix: it gives 0 only when the text starts with the
    // mark.
    EXPECT_NE(text.rfind("\xEF\xBB\xBF", 0), 0u) << name << ": no byte-order mark";
    JsonValue copy;
    ASSERT_TRUE(copy.Parse(text)) << name;
    for (const char* key : {"title", "subtitle", "richText", "selectAllText", "okButtonText", "locale"})
      EXPECT_TRUE(copy.Get(key).IsString() && !copy.Get(key).TextRef().empty()) << name << " " << key;
    // File names use a hyphen and the "locale" field an underscore, so fr-CA.json must say fr_CA.
    EXPECT_EQ(copy.Get("locale").AsStdString(), ReplaceAll(locale, "-", "_")) << name;
    const JsonValue& copies = copy.Get("copies");
    ASSERT_EQ(copies.Size(), 3u) << name;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(copies.At(i).Get("consentId").AsStdString(), kIds[i]) << name;
      EXPECT_EQ(copies.At(i).Get("order").AsInt(), i + 1) << name;
      EXPECT_FALSE(copies.At(i).Get("consentName").TextRef().empty()) << name;
      EXPECT_FALSE(copies.At(i).Get("consentText").TextRef().empty()) << name;
      EXPECT_FALSE(copies.At(i).HasMember("enabled")) << name << ": the rule is applied when read, not stored";
    }
    const std::string rich = copy.Get("richText").AsStdString();
    EXPECT_NE(rich.find("https://privacy.example.invalid/analytics-programs"), std::string::npos) << name;
    EXPECT_NE(rich.find("https://privacy.example.invalid/privacy-statement"), std::string::npos) << name;
    // Covers en, en-CA, en-GB and en-US, which share phrases with the English copy by nature.
    if (std::string(locale).rfind("en", 0) == 0) continue;
    // Searches the raw file rather than single fields, so an English phrase is found wherever it
    // stands.
    for (const std::string& phrase : english)
      EXPECT_EQ(text.find(phrase), std::string::npos) << name << " keeps English: " << phrase;
  }
  // Keeps the archive's English entry and the compiled-in fallback equal, so the two cannot drift
  // apart.
  EXPECT_EQ(Json(qeltest::ReadFile(folder + "/en.json")), English());
  // Only the consents are compared, since this entry's "locale" is en_US and not en.
  EXPECT_EQ(Json(qeltest::ReadFile(folder + "/en-US.json")).Get("copies"), English().Get("copies"));
}

TEST_F(DefaultCopyTest, TheLibraryAndTheSourcesCarryTheSameArchive) {
  // Loads the archive once from the module the test runs in and once from the built library, then
  // compares both with the zip file on disk.
  std::vector<std::uint8_t> own, library;
  ASSERT_GT(LoadModuleResource(own, "", kDefaultCopyResource), 0u);
  ASSERT_GT(LoadModuleResource(library, QEL_LIBRARY_PATH, kDefaultCopyResource), 0u);
  EXPECT_EQ(own, library);
  const std::string built = qeltest::ReadFile(QEL_DEFCOPY_ZIP);
  EXPECT_EQ(std::string(own.begin(), own.end()), built);
  // Every entry is deflated and stored at the root, as its source file.
  const std::string zip = TempFolder() + "/check.zip";
  qeltest::WriteFile(zip, built);
  CUnzipper unzipper(W(zip));
  ASSERT_TRUE(unzipper.GotoFirstFile());
  int entries = 0;
  // GotoFirstFile already stands on an entry, so the loop reads before it moves on and the first
  // entry is counted.
  do {
    CUnzipper::EntryInfo info;
    ASSERT_TRUE(unzipper.GetFileInfo(info));
    // Method 8 is deflate in the zip format.
    EXPECT_EQ(info.compressionMethod, 8u) << WideToUtf8String(info.name);
    EXPECT_EQ(info.name.find(u'\\'), std::u16string::npos);
    ++entries;
  } while (unzipper.GotoNextFile());
  EXPECT_EQ(entries, 29);
  EXPECT_TRUE(unzipper.UnzipTo(W(TempFolder() + "/check")));
  for (const char* locale : kLocales) {
    const std::string name = std::string(locale) + ".json";
    // Compares the bytes as unpacked with the source file, so even a change in white space makes
    // the archive out of date.
    EXPECT_EQ(qeltest::ReadFile(TempFolder() + "/check/" + name),
              qeltest::ReadFile(std::string(QEL_DEFCOPY_SOURCES) + "/" + name))
        << name;
  }
}

TEST_F(DefaultCopyTest, TheLocaleChoosesItsEntryThenItsLanguageThenEnglish) {
  // Each row gives the locale asked for, the file it should lead to and the "locale" inside that
  // file. "DE_at" has no de-AT.json and falls to de.json. "xx" has neither file and ends at
  // English, as do the empty string and the text with path parts, which is not accepted as a
  // locale.
  struct Case {
    const char* locale;
    const char* file;
    const char* copyLocale;
  } cases[] = {{"fr_ca", "fr-CA.json", "fr_CA"}, {"fr-BE", "fr.json", "fr"},    {"xx", "en.json", "en"},
               {"", "en.json", "en"},            {"zh_tw", "zh-TW.json", "zh_TW"}, {"pt", "pt.json", "pt"},
               {"ja_JP", "ja.json", "ja"},       {"..\\..\\fr", "en.json", "en"}, {"DE_at", "de.json", "de"}};
  ExtractDefaultCopies(folder_);
  for (const Case& c : cases) {
    EXPECT_EQ(WideToUtf8String(FindDefaultCopyFile(folder_, c.locale)), WideToUtf8String(folder_) + "/" + c.file)
        << c.locale;
    JsonValue copy;
    // True is also the result of a fallback to the compiled-in text, so the check of "locale"
    // below is what shows which entry was read.
    EXPECT_TRUE(GetDefaultCopy(folder_, copy, c.locale)) << c.locale;
    EXPECT_EQ(copy.Get("locale").AsStdString(), c.copyLocale) << c.locale;
  }
}

TEST_F(DefaultCopyTest, TheDefaultRuleMakesTheFirstConsentTickedAndReadOnly) {
  struct Case {
    const char* settings;
    bool applied;
  } cases[] = {{"{}", true}, {R"({"userPrefNoDefaultRule": 0})", true}, {R"({"userPrefNoDefaultRule": 1})", false}};
  for (const Case& c : cases) {
    WriteSettings(c.settings);
    JsonValue copy;
    // The first pass extracts the archive and the later ones reuse the folder. That works because
    // the rule is applied to the parsed copy and never written back to the files.
    GetDefaultCopyForLocale(folder_, copy, "de");
    const JsonValue& first = copy.Get("copies").At(0);
    EXPECT_EQ(first.HasMember("enabled"), c.applied) << c.settings;
    EXPECT_EQ(first.HasMember("prechecked"), c.applied) << c.settings;
    if (c.applied) {
      EXPECT_FALSE(first.Get("enabled").AsBool());
      EXPECT_TRUE(first.Get("prechecked").AsBool());
    }
    EXPECT_FALSE(copy.Get("copies").At(1).HasMember("enabled")) << c.settings;
  }

  // The entry with order 1 stands second, so the rule must go by order and not by position. Its
  // "enabled" is already true and is kept, while the absent "prechecked" is added.
  JsonValue kept = Json(R"({"copies": [{"consentId": "b", "order": 2}, {"consentId": "a", "order": 1, "enabled": true}]})");
  EXPECT_TRUE(ApplyDefaultConsentRule(kept, true));
  EXPECT_TRUE(kept.Get("copies").At(1).Get("enabled").AsBool());
  EXPECT_TRUE(kept.Get("copies").At(1).Get("prechecked").AsBool());
  EXPECT_FALSE(kept.Get("copies").At(0).HasMember("prechecked"));
  EXPECT_FALSE(ApplyDefaultConsentRule(kept, true)) << "nothing left to set";

  // With no entry of order 1 the rule falls back to the first in the list, here "b" with order 2.
  JsonValue noFirst = Json(R"({"copies": [{"consentId": "b", "order": 2}, {"consentId": "c", "order": 3}]})");
  EXPECT_TRUE(ApplyDefaultConsentRule(noFirst, true));
  EXPECT_FALSE(noFirst.Get("copies").At(0).Get("enabled").AsBool());
  EXPECT_TRUE(noFirst.Get("copies").At(0).HasMember("enabled"));

  // No entry to mark in any of these: no list, an empty list, an empty entry, a list of the wrong
  // type, and a copy that is not an object. Each must come back unchanged, without a key added by
  // the search.
  for (const char* bad : {R"({})", R"({"copies": []})", R"({"copies": [{}]})", R"({"copies": "x"})", "[1]"}) {
    JsonValue copy = Json(bad);
    EXPECT_FALSE(ApplyDefaultConsentRule(copy, true)) << bad;
    EXPECT_EQ(copy, Json(bad)) << bad;
  }
  JsonValue off = English();
  EXPECT_FALSE(ApplyDefaultConsentRule(off, false));
  EXPECT_EQ(off, English());
  JsonValue object = Json("{}");
  EXPECT_TRUE(SetBoolKeyIfAbsent(object, "k", true));
  EXPECT_FALSE(SetBoolKeyIfAbsent(object, "k", false));
  EXPECT_TRUE(object.Get("k").AsBool());
}

TEST_F(DefaultCopyTest, MissingKeysAreFilledFromTheLocalesDefaultCopy) {
  qeltest::LogCapture log;
  // Each text is missing in its own way: an empty string, null, a boolean, and "selectAllText" not
  // there at all. Only "title" is usable and must survive.
  JsonValue copy = Json(R"({"title": "Titel", "subtitle": "", "richText": null, "okButtonText": false,
                             "copies": [{"consentId": "x", "consentName": "n", "consentText": "t", "order": 1}],
                             "locale": "de_DE"})");
  // "de_at" takes its texts from de.json, but the filled copy records the locale exactly as it was
  // passed.
  EXPECT_TRUE(FillMissingCopyKeys(copy, "de_at"));
  EXPECT_EQ(copy.Get("title").AsStdString(), "Titel");
  EXPECT_EQ(copy.Get("selectAllText").AsStdString(), "Alle auswählen");
  EXPECT_EQ(copy.Get("subtitle").AsStdString(), "Ihre Privatsphäre ist uns wichtig");
  EXPECT_TRUE(copy.Get("richText").IsString());
  EXPECT_EQ(copy.Get("okButtonText").AsStdString(), "OK");
  EXPECT_EQ(copy.Get("copies").Size(), 1u) << "a present list is kept";
  EXPECT_EQ(copy.Get("locale").AsStdString(), "de_at");
  // The keys are logged in the fixed order of the checked list, not in the order of the JSON.
  EXPECT_NE(log.Text().find("Found missing keys subtitle, richText, okButtonText, selectAllText from"),
            std::string::npos);

  JsonValue complete = English();
  // Nothing is missing, so the French copy is never used and even "locale" stays "en".
  EXPECT_FALSE(FillMissingCopyKeys(complete, "fr"));
  EXPECT_EQ(complete, English());

  // Wrong shapes count as missing; an empty copy becomes the whole default.
  struct Case {
    const char* copy;
    const char* locale;
    const char* title;
  } cases[] = {{R"({"title": 5, "copies": "three"})", "it", "Impostazioni sulla privacy"},
               {R"({})", "ko", "개인정보 설정"},
               {R"("just text")", "xx", "Privacy Settings"},
               {R"([])", "sv", "Sekretessinställningar"}};
  for (const Case& c : cases) {
    JsonValue v = Json(c.copy);
    EXPECT_TRUE(FillMissingCopyKeys(v, c.locale)) << c.copy;
    EXPECT_EQ(v.Get("title").AsStdString(), c.title) << c.copy;
    EXPECT_EQ(v.Get("copies").Size(), 3u) << c.copy;
    EXPECT_EQ(v.Get("locale").AsStdString(), c.locale) << c.copy;
  }
  // Each fill uses and removes a folder of its own.
  for (const auto& e : fs::directory_iterator(TempFolder()))
    EXPECT_EQ(e.path().filename().string().rfind("qelloc_", 0), std::string::npos) << e.path();
}

TEST_F(DefaultCopyTest, TheExtractionFolderIsFreshAndPrivate) {
  // Built in the same way as in FreshPrivateFolder, so the folder planted below stands exactly
  // where the first try will look.
  const std::string name = "qelloc_" + std::to_string(GetCurrentProcessIdValue()) + "_" +
                           std::to_string(GetCurrentThreadIdValue());
  // Left there by someone else: a planted English entry and a stray file.
  fs::create_directories(TempFolder() + "/" + name);
  // If the old folder were reused, this title could be read in place of the real one.
  qeltest::WriteFile(TempFolder() + "/" + name + "/en.json", R"({"title": "planted"})");
  // The archive has no xx.json, so nothing would overwrite this file; finding it later would mean
  // that the old folder had been kept.
  qeltest::WriteFile(TempFolder() + "/" + name + "/xx.json", R"({"title": "planted"})");
  ExtractDefaultCopies(folder_);
  ASSERT_FALSE(folder_.empty());
  const std::string folder = WideToUtf8String(folder_);
  EXPECT_EQ(fs::path(folder).parent_path(), fs::path(TempFolder()));
  // Compares the start of the name only, so a numbered variant is accepted as well.
  EXPECT_EQ(fs::path(folder).filename().string().rfind(name, 0), 0u);
  EXPECT_FALSE(fs::exists(folder + "/xx.json"));
  EXPECT_FALSE(fs::exists(folder + "/UCDC_DEFCOPY,110.zip")) << "the archive file is deleted";
  JsonValue copy;
  GetDefaultCopy(folder_, copy, "en");
  EXPECT_EQ(copy.Get("title").AsStdString(), "Privacy Settings");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask 0077 covers the permission bits of the group and of others, and all of them must be
  // off.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  const std::u16string before = folder_;
  EXPECT_EQ(ExtractDefaultCopies(folder_), before) << "a set folder is kept";
  RemoveDefaultCopyFolder(folder_);
  EXPECT_TRUE(folder_.empty());
  EXPECT_FALSE(fs::exists(folder));

  // A name that cannot be removed is not used.
  fs::create_directories(TempFolder() + "/" + name);
  qeltest::WriteFile(TempFolder() + "/" + name + "/en.json", R"({"title": "planted"})");
  // Makes the removal of the planted folder fail, which forces FreshPrivateFolder on to a numbered
  // name.
  qeltest::platform::DenyWritesUnder(TempFolder() + "/" + name);
  ExtractDefaultCopies(folder_);
  // Lifted before the assertion below, which may end the test, so that the planted folder can be
  // deleted during clean-up.
  qeltest::platform::ClearDeniedWrites();
  ASSERT_FALSE(folder_.empty());
  EXPECT_NE(WideToUtf8String(folder_), TempFolder() + "/" + name);
  // copy still holds the earlier result; GetDefaultCopy resets it first, so the title checked
  // below comes from this read.
  GetDefaultCopy(folder_, copy, "en");
  EXPECT_EQ(copy.Get("title").AsStdString(), "Privacy Settings");
}

TEST_F(DefaultCopyTest, WithoutTheArchiveTheBuiltInEnglishCopyIsUsed) {
  qeltest::LogCapture log;
  // Keeps the current resource module so that it can be put back once the copy has been read.
  const HMODULE previous = ResourceModule(nullptr, false);
  ResourceModule(GetModuleHandleW(u"libqelplatform.so"), true);  // a module without resources
  JsonValue copy;
  // A folder is still made, but no entry gets into it. The lookup ends at an en.json that does not
  // exist, and the compiled-in text takes over with the default rule applied to it.
  GetDefaultCopyForLocale(folder_, copy, "ja");
  // Put back before the checks, so that later tests load their resources from the usual module
  // again.
  ResourceModule(previous == GetThisModule() ? nullptr : previous, true);
  EXPECT_EQ(copy.Get("title").AsStdString(), "Privacy Settings");
  EXPECT_FALSE(copy.Get("copies").At(0).Get("enabled").AsBool());
  EXPECT_TRUE(copy.Get("copies").At(0).Get("prechecked").AsBool());
  EXPECT_NE(log.Text().find("UCDC_DEFCOPY,110 resource not found in QelSDKUI.dll"), std::string::npos);
  EXPECT_NE(log.Text().find("GetDefaultCopy: resource not found, using hardcoded fallback for locale 'ja'"),
            std::string::npos);

  JsonValue none;
  EXPECT_TRUE(GetDefaultCopy(u"", none, "de")) << "no folder: the built-in copy, never a relative path";
  EXPECT_EQ(none.Get("title").AsStdString(), "Privacy Settings");
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
