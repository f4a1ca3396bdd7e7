/*
 * Checks signature verification end to end on real files in a temporary directory. Each file-based
 * test writes a small file, appends signature blocks made with test identities, and passes it to a
 * helper that verifies, reads the signer's name and closes the state, so a test compares a result
 * code, a secondary count and a name. Trusted roots are set through free functions outside the
 * fixture, so set-up installs the shared root and tear-down resets the store, which lets one test
 * swap the roots midway.
 */
#include "platform/win32/wintrust.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/win32/testsupport_wintrust.h"
#include "platform/win32/text.h"
#include "tests/doubles/signtool/TestPki.h"
#include "tests/support/testsupport_Common.h"

namespace {

// The buffer starts at one unit per input byte, which is enough because UTF-8 never needs fewer
// bytes than UTF-16 needs units. It is then cut to the count returned: a two-byte "é" leaves one
// unit.
std::u16string Wide(const std::string& s) {
  std::u16string w(s.size(), u'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()));
  w.resize(static_cast<size_t>(n));
  return w;
}

class WinTrustTest : public ::testing::Test {
 protected:
  void SetUp() override { qeltest::platform::SetTrustedRootCertificates({qeltest::SharedSignaturePki().RootPem()}); }
  void TearDown() override { qeltest::platform::ResetTrustStore(); }

  std::string NewFile(const std::string& name, const std::string& content = "MZ library bytes \x01\x02\x03") {
    std::string p = dir_.str() + "/" + name;
    qeltest::WriteFile(p, content);
    return p;
  }

  struct Result {
    LONG code = 0;
    DWORD secondary = 0;
    std::string signer;
  };

  // One verify of signature `index`, reading the signer name before closing.
  static Result Verify(const std::string& path, DWORD index = 0) {
    // The file record keeps only a raw pointer to this text, so it has to live until the close
    // call below.
    std::u16string w = Wide(path);
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), w.c_str(), nullptr, nullptr};
    // With both flags set, one call verifies just the signature at `index` and also fills in
    // cSecondarySigs.
    WINTRUST_SIGNATURE_SETTINGS settings{sizeof(settings), index, WSS_VERIFY_SPECIFIC | WSS_GET_SECONDARY_SIG_COUNT, 0, 0,
                                         nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.pSignatureSettings = &settings;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    Result r;
    r.code = WinVerifyTrust(nullptr, &action, &data);
    r.secondary = settings.cSecondarySigs;
    // The name is read only after a successful verify, so `signer` stays empty for every failure
    // code.
    if (r.code == 0) {
      CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(
          WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, FALSE, 0), 0);
      if (cert) {
        // The first call has no buffer and returns the size with its terminating zero; the second
        // fills the text. A 13-character name gives n = 14 and is trimmed back to 13.
        DWORD n = CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
        std::u16string name(n, u'\0');
        CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
        name.resize(n ? n - 1 : 0);
        for (char16_t c : name) r.signer.push_back(static_cast<char>(c));
      }
    }
    // Close reuses the same data after failures as well as successes. It must follow the name
    // lookup, because the certificate is reached through the state handle that close sets back to
    // null.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
    EXPECT_EQ(data.hWVTStateData, nullptr);
    return r;
  }

  qeltest::TempDir dir_;
  const qeltest::PkiIdentity& maker_ = qeltest::SharedSignaturePki().signers.maker;
  const qeltest::PkiIdentity& other_ = qeltest::SharedSignaturePki().signers.other;
  const qeltest::PkiIdentity& expired_ = qeltest::SharedSignaturePki().signers.expired;
  const qeltest::PkiIdentity& rogue_ = qeltest::SharedSignaturePki().signers.rogue;
};

TEST_F(WinTrustTest, SignedFileVerifiesAndNamesItsSigner) {
  std::string f = NewFile("signed.so");
  ASSERT_TRUE(qeltest::platform::AppendFileSignature(f, maker_.certPem, maker_.keyPem));
  Result r = Verify(f);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.secondary, 0u);
  EXPECT_EQ(r.signer, "Tessaron Inc.");
}

TEST_F(WinTrustTest, FailuresGiveTheirOwnResults) {
  std::string unsigned_ = NewFile("unsigned.so");
  EXPECT_EQ(Verify(unsigned_).code, TRUST_E_NOSIGNATURE);
  EXPECT_EQ(Verify(dir_.str() + "/missing.so").code, CRYPT_E_FILE_ERROR);

  std::string tampered = NewFile("tampered.so");
  ASSERT_TRUE(qeltest::platform::AppendFileSignature(tampered, maker_.certPem, maker_.keyPem));
  std::string bytes = qeltest::ReadFile(tampered);
  // Byte 3 is the "l" of "library", and flipping 0x20 turns it into "L". The length and the
  // appended block stay as they were, so the signature is still found but no longer matches the
  // content.
  bytes[3] ^= 0x20;
  qeltest::WriteFile(tampered, bytes);
  EXPECT_EQ(Verify(tampered).code, TRUST_E_BAD_DIGEST);

  std::string expired = NewFile("expired.so");
  ASSERT_TRUE(qeltest::platform::AppendFileSignature(expired, expired_.certPem, expired_.keyPem));
  EXPECT_EQ(Verify(expired).code, CERT_E_EXPIRED);

  std::string rogue = NewFile("rogue.so");
  ASSERT_TRUE(qeltest::platform::AppendFileSignature(rogue, rogue_.certPem, rogue_.keyPem));
  EXPECT_EQ(Verify(rogue).code, CERT_E_UNTRUSTEDROOT);

  // Only certificates meant for code signing sign code.
  const auto& signers = qeltest::SharedSignaturePki().signers;
  // The signer is held by reference, so the shared identities must outlive this table.
  struct Usage {
    const char* name;
    const qeltest::PkiIdentity& signer;
    LONG code;
  } usages[] = {
      {"TLS server only", signers.tlsOnly, CERT_E_WRONG_USAGE},
      {"no extended usage, digital signature", signers.noEkuSigning, 0},
      {"no extended usage, key encipherment only", signers.noEkuEncipher, CERT_E_WRONG_USAGE},
  };
  for (const auto& u : usages) {
    std::string f = NewFile(std::string(u.name) + ".so");
    ASSERT_TRUE(qeltest::platform::AppendFileSignature(f, u.signer.certPem, u.signer.keyPem)) << u.name;
    EXPECT_EQ(Verify(f).code, u.code) << u.name;
  }

  // A trusted signer stops being trusted when its root leaves the store.
  std::string good = NewFile("good.so");
  ASSERT_TRUE(qeltest::platform::AppendFileSignature(good, maker_.certPem, maker_.keyPem));
  // The store now holds just the other identity's certificate. Only a non-zero code is required,
  // so the test does not depend on which trust error is reported.
  qeltest::platform::SetTrustedRootCertificates({other_.certPem});
  EXPECT_NE(Verify(good).code, 0);
}

TEST_F(WinTrustTest, SecondarySignaturesAreCountedAndVerifiedByIndex) {
  std::string f = NewFile("dual.so");
  ASSERT_TRUE(qeltest::platform::AppendFileSignature(f, maker_.certPem, maker_.keyPem));
  ASSERT_TRUE(qeltest::platform::AppendFileSignature(f, other_.certPem, other_.keyPem));
  ASSERT_TRUE(qeltest::platform::AppendFileSignature(f, rogue_.certPem, rogue_.keyPem));
  // Three blocks make one primary and two secondary signatures, hence a count of 3 here and 2 from
  // the verify. Index 0 is the primary, 1 and 2 are the secondaries, and 3 is past the end.
  EXPECT_EQ(qeltest::platform::CountFileSignatures(f), 3);
  Result primary = Verify(f, 0);
  EXPECT_EQ(primary.code, 0);
  EXPECT_EQ(primary.secondary, 2u);
  EXPECT_EQ(primary.signer, "Tessaron Inc.");
  Result second = Verify(f, 1);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.signer, "Other Software Ltd");
  // The untrusted third signature fails only when its own index is asked for; the checks of 0 and
  // 1 above pass on the same file.
  EXPECT_EQ(Verify(f, 2).code, CERT_E_UNTRUSTEDROOT);
  EXPECT_EQ(Verify(f, 3).code, TRUST_E_NOSIGNATURE);
}

TEST_F(WinTrustTest, UnknownActionAndNameBufferSizes) {
  GUID other{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // The zeroed data names no file, so the expected code shows that the action is refused before
  // the subject matters.
  WINTRUST_DATA data{};
  EXPECT_EQ(WinVerifyTrust(nullptr, &other, &data), TRUST_E_ACTION_UNKNOWN);
  EXPECT_EQ(CertGetNameStringW(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 1u);
  // The buffer is filled with "x" so that a zero in the first place proves the terminator was
  // written.
  char16_t small[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(CertGetNameStringW(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, small, 4), 1u);
  EXPECT_EQ(small[0], u'\0');
}

}  // namespace
