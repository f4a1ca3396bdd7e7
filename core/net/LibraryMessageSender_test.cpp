/*
 * Exercises the sibling-library sender end to end: the search for a folder, the load on first
 * send, initialisation, message exchange and the finalize call at destruction. Each fixture test
 * places scripted copies of the library in temporary folders, points "slp.json" at one of them and
 * then checks return codes together with the log the copies write. The path record is shared by
 * the whole process, so the fixture resets it around each test, and loops reset it between rows. A
 * derived fixture adds a test trust store for the signature checks on the common folder.
 */
#include "core/net/LibraryMessageSender.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/net/LibraryMessageSenderQELSDKWrapper.h"
#include "core/net/LibraryPathConfig.h"
#include "core/runtime/FileUtils.h"
#include "core/host/testsupport_SiblingDoubles.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/testsupport_wintrust.h"
#include "tests/doubles/signtool/TestPki.h"

namespace Tessaron::QELDesktopSDK {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Short converters between the UTF-16 paths of the interface and the UTF-8 strings that the JSON
// files and the test helpers use.
std::u16string W(const std::string& s) { return Utf8ToWideString(s); }
std::string U(const std::u16string& s) { return WideToUtf8String(s); }

// Gives each test its own temporary folder, a data folder for "slp.json" and a script that steers
// the library copies and reads their log.
class SiblingLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record outlives a single test, so a folder or path left by an earlier one would
    // otherwise steer this search.
    ResetLibraryPathConfig();
    data_ = dir_.str() + "/data";
    fs::create_directories(data_);
  }
  void TearDown() override { ResetLibraryPathConfig(); }

  // Builds a sender that has loaded nothing yet; the search and the load wait for the first Send,
  // so a test can still write files and change the script after this call.
  std::unique_ptr<LibraryMessageSenderQELSDKWrapper> NewSender(const std::string& alternate = "") {
    auto s = std::make_unique<LibraryMessageSenderQELSDKWrapper>(PlatformModuleFileName(u"QelSDKCore.dll"),
                                                                 "_QelSDKCore");
    s->SetDataFolder(W(data_));
    if (!alternate.empty()) s->SetAlternateFolder(W(alternate));
    return s;
  }
  std::string Folder(const std::string& name) {
    std::string f = dir_.str() + "/" + name;
    fs::create_directories(f);
    return f;
  }
  // Writes a file with one entry, shaped {"ProductLibraryPath": {key: {"QEL": value}}}, replacing
  // what was there. The key must be the host's folder or a parent of it to be matched.
  void WriteSlp(const std::string& key, const std::string& value) {
    qeltest::WriteFile(data_ + "/slp.json", json{{"ProductLibraryPath", {{key, {{"QEL", value}}}}}}.dump());
  }
  static std::string HostFolder() { return U(HostExecutableFolder()); }
  // Runs only the folder search, so the ranking can be checked without loading a library.
  std::string Found(LibraryMessageSender& s, const char* extra) {
    std::u16string out;
    LibraryMessageSender::FindLibraryFolder(s, out, false, extra);
    return U(out);
  }
  // The search reports canonical folders, so an expected path must be resolved the same way or a
  // symbolic link in the temporary path would make equal folders differ.
  static std::string Canon(const std::string& p) { return fs::weakly_canonical(p).string(); }

  qeltest::TempDir dir_;
  std::string data_;
  // Declared after dir_ because it is constructed from it; members are initialised in declaration
  // order.
  qeltest::DoubleScript core_{"QelSDKCore", dir_};
};

// With no suffix given, the export suffix comes from the file name: folder, extension and a
// leading "lib" are dropped. That is why "liberty.dll" yields "_erty".
TEST(LibraryMessageSenderNames, ExportSuffixAndPlatformFileName) {
  struct Case {
    std::u16string file;
    const char* suffix;
    const char* processMessage;
  } cases[] = {{u"QelSDKCore.dll", "_QelSDKCore", "ProcessMessage_QelSDKCore"},
               {u"libQelSDKCore.so", nullptr, "ProcessMessage_QelSDKCore"},
               {u"C:\\kit\\LumarisCore.dll", nullptr, "ProcessMessage_LumarisCore"},
               {u"liberty.dll", nullptr, "ProcessMessage_erty"}};
  for (const auto& c : cases) {
    LibraryMessageSender s(c.file, c.suffix);
    EXPECT_EQ(s.ExportName(3), c.processMessage);
    // "ProcessMessage" has 14 characters, so adding 14 leaves the suffix: "ProcessMessage_erty"
    // becomes "_erty" and the expected name is "InitializeEx_erty".
    EXPECT_EQ(s.ExportName(1), std::string("InitializeEx") + (c.processMessage + 14));
  }
  EXPECT_EQ(PlatformModuleFileName(u"QelSDKCore.dll"), u"libQelSDKCore.so");
  EXPECT_EQ(PlatformModuleFileName(u"QelSDKUtil.exe"), u"QelSDKUtil");
  // A name already in the platform's form must come through unchanged, so converting twice does no
  // harm.
  EXPECT_EQ(PlatformModuleFileName(u"libx.so"), u"libx.so");
}

TEST_F(SiblingLoaderTest, RankingByVersionThenPriority) {
  std::string slp = Folder("slp"), extra = Folder("extra");
  WriteSlp(HostFolder(), slp);
  auto s = NewSender();
  // Higher version wins over priority.
  qeltest::PlaceDouble("QelSDKCore", "v1", slp);
  qeltest::PlaceDouble("QelSDKCore", "v2", extra);
  EXPECT_EQ(Found(*s, extra.c_str()), Canon(extra));
  // Equal versions: "slp.json" (100) over the extra folder (50).
  qeltest::PlaceDouble("QelSDKCore", "ex", slp);  // also 2.0.0.0
  EXPECT_EQ(Found(*s, extra.c_str()), Canon(slp));
  // The getter returns the value as written in the file, not its canonical form, hence the
  // comparison with slp itself.
  EXPECT_EQ(U(GetProductLibraryPath()), slp);
  EXPECT_EQ(U(GetProductLibraryPathKey()), HostFolder());
  // No candidate at all: this library's folder.
  fs::remove(slp + "/libQelSDKCore.so");
  fs::remove(extra + "/libQelSDKCore.so");
  EXPECT_EQ(Found(*s, extra.c_str()), U(ThisLibraryFolder()));
}

TEST_F(SiblingLoaderTest, LibraryPathFileKeysAndRelativeValues) {
  // A parent of the host's folder matches by prefix.
  std::string kit = Folder("kit");
  qeltest::PlaceDouble("QelSDKCore", "v1", kit);
  // The only key is the parent of the host's folder, so the exact lookup misses and the prefix
  // loop has to find it.
  WriteSlp(U(fs::path(HostFolder()).parent_path().u16string()), kit);
  auto s = NewSender();
  EXPECT_EQ(Found(*s, nullptr), Canon(kit));

  // A relative value is taken under the product folder and under the other
  // candidates.
  std::string product = Folder("product");
  std::string under = product + "/libs";
  qeltest::PlaceDouble("QelSDKCore", "v2", under);
  std::string extra = Folder("extra");
  qeltest::PlaceDouble("QelSDKCore", "v3", extra + "/libs");
  qeltest::WriteFile(data_ + "/slp.json",
                     json{{"ProductLibraryPath", {{product, {{"QEL", "libs"}}}, {HostFolder(), {{"QEL", "libs"}}}}}}.dump());
  // Drops the path and key remembered from the first half, so the new file alone decides the
  // result.
  ResetLibraryPathConfig();
  EXPECT_EQ(Found(*s, extra.c_str()), Canon(extra + "/libs"));
  EXPECT_EQ(U(GetProductLibraryPathKey()), HostFolder());
}

// Each row damages the file at a different depth: unparsable text, a wrong type at each level, a
// folder that is missing or is a plain file, and overlong strings. In each case the copy in the
// extra folder must still be found.
TEST_F(SiblingLoaderTest, BadLibraryPathFilesLeaveTheOtherCandidates) {
  std::string extra = Folder("extra");
  qeltest::PlaceDouble("QelSDKCore", "v1", extra);
  std::string file = dir_.str() + "/plainfile";
  qeltest::WriteFile(file, "x");
  // 40001 characters with the slash, above the limit of 32767, used once as a value and once as a
  // key.
  std::string longPath = "/" + std::string(40000, 'a');
  std::vector<std::string> contents = {
      "not json {",
      "[1, 2]",
      json{{"ProductLibraryPath", "text"}}.dump(),
      json{{"ProductLibraryPath", {{HostFolder(), "text"}}}}.dump(),
      json{{"ProductLibraryPath", {{HostFolder(), {{"QEL", 5}}}}}}.dump(),
      json{{"ProductLibraryPath", {{HostFolder(), {{"QEL", dir_.str() + "/missing"}}}}}}.dump(),
      json{{"ProductLibraryPath", {{HostFolder(), {{"QEL", file}}}}}}.dump(),
      json{{"ProductLibraryPath", {{HostFolder(), {{"QEL", "../../nowhere"}}}}}}.dump(),
      json{{"ProductLibraryPath", {{HostFolder(), {{"QEL", longPath}}}}}}.dump(),
      json{{"ProductLibraryPath", {{longPath, {{"QEL", "x"}}}}}}.dump(),
  };
  for (const auto& c : contents) {
    // Cut to 80 characters because two of the rows carry a path of some 40000.
    SCOPED_TRACE(c.substr(0, 80));
    ResetLibraryPathConfig();
    qeltest::WriteFile(data_ + "/slp.json", c);
    auto s = NewSender();
    EXPECT_EQ(Found(*s, extra.c_str()), Canon(extra));
  }
  // A FIFO where the file should be reads as no file, without waiting.
  ResetLibraryPathConfig();
  // mkfifo fails when the name already exists, so the last row's file has to go first.
  fs::remove(data_ + "/slp.json");
  ASSERT_EQ(::mkfifo((data_ + "/slp.json").c_str(), 0600), 0);
  auto s = NewSender();
  EXPECT_EQ(Found(*s, extra.c_str()), Canon(extra));
}

TEST_F(SiblingLoaderTest, LoadsOnFirstSendAndFinalizesOnDestruction) {
  std::string kit = Folder("kit");
  qeltest::PlaceDouble("QelSDKCore", "v2", kit);
  WriteSlp(HostFolder(), kit);
  core_.Set({{"replies", {{"GetSessionId", {{"_returnCode", 0}, {"session_id", "S-1"}}}}}});
  auto s = NewSender();
  // Nothing is logged before the first Send, which shows that constructing a sender does not load
  // the library.
  EXPECT_TRUE(core_.Log().empty());
  JsonValue out;
  EXPECT_EQ(s->Send("GetSessionId", JsonValue(), out), 0);
  EXPECT_EQ(out.Get("session_id").AsStdString(), "S-1");
  EXPECT_EQ(s->Send("Other", JsonValue(), out), 0);
  auto inits = core_.Entries("init");
  // Two sends have gone through by now, yet a single initialisation is logged: the second reuses
  // the loaded library.
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0]["init"], "Initialize");
  EXPECT_EQ(inits[0]["version"], "2.0.0.0");
  EXPECT_EQ(U(s->GetLoadedFolder()), kit);
  EXPECT_TRUE(core_.Entries("finalize").empty());
  // Destroying the sender is what triggers finalize; the check just above shows it was not called
  // earlier.
  s.reset();
  EXPECT_EQ(core_.Entries("finalize").size(), 1u);
}

// Finalize is owed by every module the sender bound, with or without an
// initialisation export; only a refusal (12) is left unfinalised.
TEST_F(SiblingLoaderTest, EveryBoundLibraryIsFinalizedAtUnload) {
  struct Case {
    const char* name;
    const char* variant;
    int initialize;
    size_t finalized;
  } cases[] = {
      {"Initialize", "v2", 0, 1},
      {"InitializeEx", "ex", 0, 1},
      {"no initialisation export", "noinit", 0, 1},
      {"initialised with another code", "v2", 8, 1},
      {"refused", "v2", 12, 0},
  };
  for (const auto& c : cases) {
    // The folder name joins variant and code, for example "kit-v20", "kit-v28" and "kit-v212", so
    // rows that share a variant still load from separate files.
    std::string kit = Folder(std::string("kit-") + c.variant + std::to_string(c.initialize));
    qeltest::PlaceDouble("QelSDKCore", c.variant, kit);
    WriteSlp(HostFolder(), kit);
    core_.Set({{"initialize", c.initialize}});
    auto s = NewSender();
    JsonValue out;
    // The result is ignored because it differs by row; this send is here only to make the sender
    // load the library.
    s->Send("Ping", JsonValue(), out);
    EXPECT_TRUE(core_.Entries("finalize").empty()) << c.name;
    s.reset();
    EXPECT_EQ(core_.Entries("finalize").size(), c.finalized) << c.name;
    fs::remove(dir_.str() + "/QelSDKCore.log");  // a fresh log for the next row
    ResetLibraryPathConfig();
  }
}

TEST_F(SiblingLoaderTest, InitializeExIsPreferred) {
  std::string kit = Folder("kit");
  qeltest::PlaceDouble("QelSDKCore", "ex", kit);
  WriteSlp(HostFolder(), kit);
  auto s = NewSender();
  // Has to come before the first Send, since the text is handed over during the initialisation
  // which that call starts.
  s->SetInitText("{\"mode\":1}");
  JsonValue out;
  EXPECT_EQ(s->Send("Ping", JsonValue(), out), 0);
  auto inits = core_.Entries("init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0]["init"], "InitializeEx");
  EXPECT_EQ(inits[0]["text"], "{\"mode\":1}");
}

TEST_F(SiblingLoaderTest, RefusalIsFinalAndNotFinalized) {
  std::string kit = Folder("kit");
  qeltest::PlaceDouble("QelSDKCore", "v1", kit);
  WriteSlp(HostFolder(), kit);
  core_.Set({{"initialize", 12}});
  auto s = NewSender();
  JsonValue out;
  EXPECT_EQ(s->Send("Ping", JsonValue(), out), 12);
  // The second send gets 12 from the remembered refusal: the log still shows one initialisation,
  // and "Ping" never reached the library.
  EXPECT_EQ(s->Send("Ping", JsonValue(), out), 12);
  EXPECT_EQ(core_.Entries("init").size(), 1u);
  EXPECT_TRUE(core_.Messages("Ping").empty());
  EXPECT_TRUE(s->GetLoadedFolder().empty());
  s.reset();
  EXPECT_TRUE(core_.Entries("finalize").empty());
}

TEST_F(SiblingLoaderTest, FailuresInsideTheLibraryStayThere) {
  std::string kit = Folder("kit");
  qeltest::PlaceDouble("QelSDKCore", "v1", kit);
  WriteSlp(HostFolder(), kit);
  auto loaded = NewSender();
  JsonValue out;
  EXPECT_EQ(loaded->Send("Ping", JsonValue(), out), 0);
  // Switched on only after the first send has loaded the library, so the exception hits the
  // message call and not the initialisation.
  core_.Set({{"throw", true}});
  // The exception is caught in CallProcessMessage and leaves an empty reply, which does not parse;
  // out therefore becomes null and the result is 2.
  EXPECT_EQ(loaded->Send("Ping", JsonValue(), out), 2);
  EXPECT_TRUE(out.IsNull());
  // Failing in its initialisation counts as a refusal.
  auto fresh = NewSender();
  EXPECT_EQ(fresh->Send("Ping", JsonValue(), out), 12);
  EXPECT_EQ(fresh->Send("Ping", JsonValue(), out), 12);
}

TEST_F(SiblingLoaderTest, CodesOtherThanRefusalKeepTheLibrary) {
  std::string kit = Folder("kit");
  qeltest::PlaceDouble("QelSDKCore", "v1", kit);
  WriteSlp(HostFolder(), kit);
  // 8 is an initialisation code other than the refusal 12: the library stays loaded, GetStatus
  // keeps the 8, and the send returns the code of its own reply.
  core_.Set({{"initialize", 8}});
  auto s = NewSender();
  JsonValue out;
  EXPECT_EQ(s->Send("Ping", JsonValue(), out), 0);
  EXPECT_EQ(s->GetStatus(), 8);
  EXPECT_EQ(core_.Messages("Ping").size(), 1u);
}

// Unlike a refusal, a failed load is not remembered. One sender meets no file, a file that is no
// library and a library without the needed export, returns 1 each time, and succeeds once a good
// copy is in place.
TEST_F(SiblingLoaderTest, UnloadableCandidatesGiveOneAndAreSearchedAgain) {
  std::string kit = Folder("kit");
  WriteSlp(HostFolder(), kit);
  auto s = NewSender();
  JsonValue out;
  // Nothing there.
  EXPECT_EQ(s->Send("Ping", JsonValue(), out), 1);
  // Not a shared library.
  qeltest::WriteFile(kit + "/libQelSDKCore.so", "this is not a library");
  EXPECT_EQ(s->Send("Ping", JsonValue(), out), 1);
  // A library without the ProcessMessage export.
  qeltest::PlaceDouble("QelSDKCore", "noexport", kit);
  EXPECT_EQ(s->Send("Ping", JsonValue(), out), 1);
  EXPECT_TRUE(s->GetLoadedFolder().empty());
  // It is searched again, so a good copy is found next time.
  qeltest::PlaceDouble("QelSDKCore", "v1", kit);
  EXPECT_EQ(s->Send("Ping", JsonValue(), out), 0);
  EXPECT_EQ(core_.Messages("Ping").size(), 1u);
}

// A reply counts as answered only when it is an object with a numeric "_returnCode"; anything else
// gives 2.
TEST_F(SiblingLoaderTest, RepliesWithoutAReturnCode) {
  std::string kit = Folder("kit");
  qeltest::PlaceDouble("QelSDKCore", "v1", kit);
  WriteSlp(HostFolder(), kit);
  core_.Set({{"replies",
              {{"Text", "not json"}, {"NoCode", {{"a", 1}}}, {"Null", nullptr}, {"Str", {{"_returnCode", "0"}}},
               {"Five", {{"_returnCode", 5}, {"x", true}}}}}});
  auto s = NewSender();
  JsonValue out;
  EXPECT_EQ(s->Send("Text", JsonValue(), out), 2);
  EXPECT_TRUE(out.IsNull());
  EXPECT_EQ(s->Send("NoCode", JsonValue(), out), 2);
  // The parsed object is kept even though the code is missing, so the caller can still read its
  // other members.
  EXPECT_EQ(out.Get("a").AsInt(), 1);
  EXPECT_EQ(s->Send("Null", JsonValue(), out), 2);
  // The text "0" is not a number, so it is not taken as success.
  EXPECT_EQ(s->Send("Str", JsonValue(), out), 2);
  EXPECT_EQ(s->Send("Five", JsonValue(), out), 5);
  EXPECT_TRUE(out.Get("x").AsBool());
}

TEST_F(SiblingLoaderTest, InterfaceVersionOnlyOnNonEmptyObjects) {
  std::string kit = Folder("kit");
  qeltest::PlaceDouble("QelSDKCore", "v1", kit);
  WriteSlp(HostFolder(), kit);
  auto s = NewSender();
  JsonValue out, obj, empty, arr;
  obj["a"] = 1;
  empty.SetEmptyObject();
  arr.Parse(std::string_view("[1]"));
  s->Send("Obj", obj, out);
  s->Send("Null", JsonValue(), out);
  s->Send("Empty", empty, out);
  s->Send("Arr", arr, out);
  EXPECT_EQ(core_.Messages("Obj").at(0)["data"], (json{{"a", 1}, {"_sdk_api_version", "6.4.14.18"}}));
  // The version is added to a copy, so the caller's own object must not gain the member.
  EXPECT_FALSE(obj.HasMember("_sdk_api_version"));
  // A null value travels as empty text, while an empty object and an array arrive as themselves
  // without the version.
  EXPECT_EQ(core_.Messages("Null").at(0)["data"], "");
  EXPECT_EQ(core_.Messages("Empty").at(0)["data"], json::object());
  EXPECT_EQ(core_.Messages("Arr").at(0)["data"], json::array({1}));
}

// Eight threads race on the first Send of one sender: one initialisation may happen, and none of
// the eight messages may be lost.
TEST_F(SiblingLoaderTest, ConcurrentFirstSendsLoadOnce) {
  std::string kit = Folder("kit");
  qeltest::PlaceDouble("QelSDKCore", "v1", kit);
  WriteSlp(HostFolder(), kit);
  auto s = NewSender();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Each thread has its own reply object; only the sender and the atomic counter are shared.
      JsonValue out;
      if (s->Send("Ping", JsonValue(), out) == 0) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(core_.Entries("init").size(), 1u);
  EXPECT_EQ(core_.Messages("Ping").size(), 8u);
}

// The newer copy in the common binary folder is taken only with the maker's
// valid signature.
class CommonFolderSignatureTest : public SiblingLoaderTest {
 protected:
  void SetUp() override {
    SiblingLoaderTest::SetUp();
    // Trusts only the test root, so the outcome of the signature check does not depend on the
    // certificates of the machine.
    qeltest::platform::SetTrustedRootCertificates({qeltest::SharedSignaturePki().RootPem()});
  }
  void TearDown() override {
    qeltest::platform::ResetTrustStore();
    SiblingLoaderTest::TearDown();
  }
  // Both identities belong to the shared test PKI, so the "other-signer" row turns on who signed
  // and not on a missing signature.
  const qeltest::PkiIdentity& maker_ = qeltest::SharedSignaturePki().signers.maker;
  const qeltest::PkiIdentity& other_ = qeltest::SharedSignaturePki().signers.other;
};

TEST_F(CommonFolderSignatureTest, NewerCommonCopyNeedsTheMakersSignature) {
  struct Case {
    const char* name;
    const char* commonVariant;
    const qeltest::PkiIdentity* signer;
    bool tamper;
    const char* expectVersion;
  } cases[] = {
      {"signed-newer", "v3", &maker_, false, "3.0.0.0"},
      {"unsigned-newer", "v3", nullptr, false, "1.0.0.0"},
      {"other-signer", "v3", &other_, false, "1.0.0.0"},
      {"tampered", "v3", &maker_, true, "1.0.0.0"},
      {"signed-not-newer", "v1", &maker_, false, "1.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLibraryPathConfig();
    std::string kit = Folder(std::string(c.name) + "/kit"), common = Folder(std::string(c.name) + "/common");
    qeltest::PlaceDouble("QelSDKCore", "v1", kit);
    std::string copy = qeltest::PlaceDouble("QelSDKCore", c.commonVariant, common);
    if (c.signer) ASSERT_TRUE(qeltest::platform::AppendFileSignature(copy, c.signer->certPem, c.signer->keyPem));
    if (c.tamper) {
      std::string bytes = qeltest::ReadFile(copy);
      // Flips one bit in the middle after signing, so the length stays the same but the content no
      // longer matches the signature.
      bytes[bytes.size() / 2] ^= 0x01;
      qeltest::WriteFile(copy, bytes);
    }
    WriteSlp(HostFolder(), kit);
    auto s = NewSender(common);
    JsonValue out;
    // The row's name serves as the message name, because the log is not cleared between rows and
    // the lookup below must find this row's entry alone.
    EXPECT_EQ(s->Send(c.name, JsonValue(), out), 0);
    auto msgs = core_.Messages(c.name);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["version"], c.expectVersion);
  }
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
