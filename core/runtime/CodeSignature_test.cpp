/*
 * Signs small throwaway files with test identities and checks what the signature functions say
 * about them. The fixture makes the test root the trusted one and collects the log in memory,
 * since details such as the number of secondary signatures are not part of the return value. The
 * cases go from one good signer through rejected names and files that do not verify to files with
 * two signatures.
 */
#include "core/runtime/CodeSignature.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/Logger.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/testsupport_wintrust.h"
#include "tests/doubles/signtool/TestPki.h"
#include "tests/support/testsupport_Common.h"

namespace Tessaron::QELDesktopSDK {
namespace {

// Joins everything it is given into one string that is never cleared, so Has also finds text from
// earlier calls in the same test.
class Capture : public LogTarget {
 public:
  void Write(const std::string& line) override {
    std::lock_guard<std::mutex> l(m);
    text += line;
  }
  bool Has(const std::string& s) {
    std::lock_guard<std::mutex> l(m);
    return text.find(s) != std::string::npos;
  }
  std::mutex m;
  std::string text;
};

class CodeSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qeltest::platform::SetTrustedRootCertificates({qeltest::SharedSignaturePki().RootPem()});
    Logger::GetInstance()->SetLevel(kLogDev);
    Logger::GetInstance()->AddTarget("signature-test", &log_, false);
  }
  void TearDown() override {
    // log_ is a member of the fixture, so the logger must drop its pointer before the fixture is
    // destroyed.
    Logger::GetInstance()->RemoveTarget(&log_);
    qeltest::platform::ResetTrustStore();
  }

  // Writes a file whose content includes its name and appends the signatures in the given order:
  // the first signer becomes the primary signature, a further one a secondary signature. Returns
  // the path in UTF-16, as the functions under test take it.
  std::u16string Signed(const std::string& name, std::vector<const qeltest::PkiIdentity*> signers) {
    std::string p = dir_.str() + "/" + name;
    qeltest::WriteFile(p, "ELF library image " + name);
    for (const auto* s : signers) EXPECT_TRUE(qeltest::platform::AppendFileSignature(p, s->certPem, s->keyPem));
    return Utf8ToWideString(p);
  }

  Capture log_;
  qeltest::TempDir dir_;
  const qeltest::PkiIdentity& maker_ = qeltest::SharedSignaturePki().signers.maker;
  const qeltest::PkiIdentity& other_ = qeltest::SharedSignaturePki().signers.other;
  const qeltest::PkiIdentity& expired_ = qeltest::SharedSignaturePki().signers.expired;
  const qeltest::PkiIdentity& rogue_ = qeltest::SharedSignaturePki().signers.rogue;
};

TEST_F(CodeSignatureTest, MakerSignedFileAndNameMatching) {
  std::u16string f = Signed("maker.so", {&maker_});
  EXPECT_EQ(VerifyCertificate(f.c_str(), false, nullptr), 1);
  EXPECT_TRUE(VerifyFileSignatureUtf8(f, false, nullptr));
  EXPECT_TRUE(log_.Has("Found 0 secondary signatures"));
  // A part of the maker's name is enough with a caller's name, not by default.
  EXPECT_TRUE(VerifyFileSignatureUtf8(f, true, "Tessaron"));
  EXPECT_TRUE(VerifyFileSignatureUtf8(f, true, ""));
  EXPECT_TRUE(VerifyFileSignatureUtf8(f, true, nullptr));
  EXPECT_FALSE(VerifyFileSignatureUtf8(f, true, "tessaron"));
  // Here the null reaches VerifyCertificate itself and no name is accepted, while
  // VerifyFileSignatureUtf8 above turned it into an empty text that fits any signer.
  EXPECT_EQ(VerifyCertificate(f.c_str(), true, nullptr), 0);
}

// By default the signer must be the maker itself, not a name that holds it.
TEST_F(CodeSignatureTest, ANameThatOnlyContainsTheMakersIsRefusedByDefault) {
  std::u16string f = Signed("labs.so", {&qeltest::SharedSignaturePki().signers.labs});
  EXPECT_EQ(VerifyCertificate(f.c_str(), false, nullptr), 0);
  EXPECT_FALSE(VerifyFileSignatureUtf8(f, false, nullptr));
  EXPECT_TRUE(VerifyFileSignatureUtf8(f, true, "Labs"));
}

TEST_F(CodeSignatureTest, AnotherCompanysValidSignatureIsRefusedByName) {
  std::u16string f = Signed("other.so", {&other_});
  EXPECT_EQ(VerifyCertificate(f.c_str(), false, nullptr), 0);
  // The signature itself verifies; the logged name shows that the refusal comes from the name
  // check, hence 0 and not kSignatureNotVerified.
  EXPECT_TRUE(log_.Has("Certificate issuer is invalid: Other Software Ltd"));
  EXPECT_TRUE(VerifyFileSignatureUtf8(f, true, "Software"));
}

TEST_F(CodeSignatureTest, UntrustedFilesGiveNotFound) {
  std::string unsignedPath = dir_.str() + "/plain.so";
  qeltest::WriteFile(unsignedPath, "no signature");
  std::u16string tampered = Signed("tampered.so", {&maker_});
  std::string bytes = qeltest::ReadFile(WideToUtf8String(tampered));
  // Changes one content byte after signing, so the signature is still there but no longer fits the
  // file.
  bytes[0] = 'X';
  qeltest::WriteFile(WideToUtf8String(tampered), bytes);
  struct Case {
    std::u16string path;
  } cases[] = {{Utf8ToWideString(unsignedPath)},
               {tampered},
               {Signed("expired.so", {&expired_})},
               {Signed("rogue.so", {&rogue_})},
               {Signed("tls-only.so", {&qeltest::SharedSignaturePki().signers.tlsOnly})},
               {Utf8ToWideString(dir_.str() + "/missing.so")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8String(c.path));
    EXPECT_EQ(VerifyCertificate(c.path.c_str(), false, nullptr), kSignatureNotVerified);
    // Even the empty name, which accepts any signer, does not let these through, because names are
    // looked at only after the signature verifies.
    EXPECT_FALSE(VerifyFileSignatureUtf8(c.path, true, ""));
  }
  EXPECT_TRUE(log_.Has("VerifyCertificate: file: '"));
}

TEST_F(CodeSignatureTest, EverySignatureMustHold) {
  EXPECT_EQ(VerifyCertificate(Signed("dual.so", {&maker_, &maker_}).c_str(), false, nullptr), 1);
  EXPECT_TRUE(log_.Has("Found 1 secondary signatures"));
  // A secondary signature by another company, or one that does not verify,
  // refuses the file although the primary one is good.
  EXPECT_EQ(VerifyCertificate(Signed("dual-other.so", {&maker_, &other_}).c_str(), false, nullptr), 0);
  EXPECT_EQ(VerifyCertificate(Signed("dual-rogue.so", {&maker_, &rogue_}).c_str(), false, nullptr), 0);
  EXPECT_EQ(VerifyCertificate(Signed("dual-expired.so", {&maker_, &expired_}).c_str(), false, nullptr), 0);
  // An empty name accepts any signer, so the 0 comes from the secondary signature that does not
  // verify.
  EXPECT_EQ(VerifyCertificate(Signed("dual-rogue2.so", {&maker_, &rogue_}).c_str(), true, u""), 0);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
