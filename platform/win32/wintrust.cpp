/*
 * Verifies detached CMS signatures stored at the end of a file and answers through the
 * WinVerifyTrust family of calls, with OpenSSL doing the cryptography. WinVerifyTrust reads the
 * whole file, splits it into content and signature blocks, checks one block and, on success, fills
 * a heap state whose address is the caller's handle. The helper calls then step from that handle
 * to signer, certificate and display name by borrowed pointers, so they belong between the verify
 * and close actions. The trusted root list is process-wide, guarded by a mutex and read again for
 * each verification. Test support functions at the end set that list and append blocks in the
 * format the parser expects.
 */
#include "platform/win32/wintrust.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/files.h"
#include "platform/win32/testsupport_wintrust.h"
#include "platform/win32/text.h"

namespace {

constexpr char kMagic[8] = {'Q', 'E', 'L', 'S', 'I', 'G', '0', '1'};
// Each block is DER bytes, then a 4-byte little-endian length, then the 8-byte magic, so the
// trailer is 12 bytes.
constexpr size_t kTrailer = 4 + sizeof(kMagic);
// Scanning stops after this many blocks; whatever lies before the last one accepted counts as
// content.
constexpr size_t kMaxBlocks = 64;
constexpr DWORD kStateTag = 0x51545354;  // marks a live trust state

// An empty file gives true and an empty string, so it ends up as "no signature" and not as a file
// error.
bool ReadAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Position of the DER bytes alone; the trailer behind them is not included.
struct Block {
  size_t offset;
  size_t size;
};

// Signature blocks from the end of the file, primary first; `content` is
// the size of the unsigned part they all cover.
std::vector<Block> ParseBlocks(const std::string& bytes, size_t& content) {
  // Example: 100 content bytes, a 50-byte DER and a 40-byte DER make 100 + 62 + 52 = 214 bytes.
  // The first pass finds offset 214 - 12 - 40 = 162, the second 162 - 12 - 50 = 100, where no
  // magic precedes, so content is 100.
  std::vector<Block> blocks;
  size_t end = bytes.size();
  // The size test must come first: it keeps the magic and length reads from starting before the
  // buffer.
  while (end >= kTrailer && blocks.size() < kMaxBlocks &&
         std::memcmp(bytes.data() + end - sizeof(kMagic), kMagic, sizeof(kMagic)) == 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + end - kTrailer);
    size_t len = static_cast<size_t>(p[0]) | (static_cast<size_t>(p[1]) << 8) | (static_cast<size_t>(p[2]) << 16) |
                 (static_cast<size_t>(p[3]) << 24);
    // A length larger than what precedes the trailer would wrap the offset below zero. Such a
    // trailer ends the scan and stays part of the content.
    if (len == 0 || len > end - kTrailer) break;
    size_t off = end - kTrailer - len;
    blocks.push_back({off, len});
    end = off;
  }
  // Blocks were found last to first; after this, index 0 is the one appended first.
  std::reverse(blocks.begin(), blocks.end());
  content = end;
  return blocks;
}

// Allocated once and never destroyed, so it stays usable while other static objects are torn down
// at exit. Guards TrustedRoots().
std::mutex& StoreMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<std::string>& TrustedRoots() {
  static auto* v = new std::vector<std::string>();
  return *v;
}

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// Builds a new store for each call, so a changed root list applies from the next verification. The
// result may be null when allocation fails, which VerifyBlock checks.
StorePtr MakeStore() {
  StorePtr store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return store;
  std::vector<std::string> roots;
  {
    // Copies the list under the lock so that the slow file loading below runs without it.
    std::lock_guard<std::mutex> lock(StoreMutex());
    roots = TrustedRoots();
  }
  // Configured roots replace OpenSSL's default locations; they are not added to them.
  if (roots.empty()) {
    X509_STORE_set_default_paths(store.get());
  } else {
    for (const auto& f : roots) X509_STORE_load_file(store.get(), f.c_str());
  }
  // Load failures are not reported, so their queued errors are dropped here before they can show
  // up in a later OpenSSL call on this thread.
  ERR_clear_error();
  return store;
}

// Owns everything reachable from a state handle. The pointers run data to signer to certs to
// contexts to der, all inside this object, so it must not be copied or have its vectors resized
// once SetChain has run.
struct TrustState {
  DWORD tag = kStateTag;
  CRYPT_PROVIDER_DATA data{};
  CRYPT_PROVIDER_SGNR signer{};
  std::vector<CRYPT_PROVIDER_CERT> certs;
  std::vector<CERT_CONTEXT> contexts;
  std::vector<std::vector<BYTE>> der;

  // Encodes each certificate into the state's own buffers, so the caller may free the chain
  // afterwards. A null chain gives a signer with no certificates.
  void SetChain(STACK_OF(X509) * chain) {
    int n = chain ? sk_X509_num(chain) : 0;
    // All vectors get their final size before the loop, because the loop stores addresses of their
    // elements and a later reallocation would leave those dangling.
    der.resize(static_cast<size_t>(n));
    contexts.resize(static_cast<size_t>(n));
    certs.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      X509* c = sk_X509_value(chain, i);
      // The first call only measures and the second writes. A certificate that fails to encode
      // keeps an empty buffer, which CertGetNameStringW treats as having no name.
      int len = i2d_X509(c, nullptr);
      auto& d = der[static_cast<size_t>(i)];
      d.resize(len > 0 ? static_cast<size_t>(len) : 0);
      // i2d_X509 advances the pointer it is given, so it works on a copy.
      unsigned char* p = d.data();
      if (len > 0) i2d_X509(c, &p);
      contexts[static_cast<size_t>(i)] = CERT_CONTEXT{X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, d.data(),
                                                      static_cast<DWORD>(d.size()), nullptr, nullptr};
      certs[static_cast<size_t>(i)] = CRYPT_PROVIDER_CERT{sizeof(CRYPT_PROVIDER_CERT), &contexts[static_cast<size_t>(i)]};
    }
    signer.cbStruct = sizeof(signer);
    signer.csCertChain = static_cast<DWORD>(n);
    signer.pasCertChain = certs.empty() ? nullptr : certs.data();
    // Until this point the signer count is zero, so after a failed verification
    // WTHelperGetProvSignerFromChain returns null.
    data.csSigners = 1;
    data.pasSigners = &signer;
  }
};

// Maps OpenSSL's chain errors to Win32 results; whatever is not listed, such as a revoked
// certificate, becomes the general chaining error.
LONG ChainError(int err) {
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      return CERT_E_UNTRUSTEDROOT;
    default:
      return CERT_E_CHAINING;
  }
}

// Only a certificate meant for code signing signs code: extended key usage
// codeSigning, or no extended key usage and a key usage that allows
// digital signatures (no key usage at all allows every use).
bool SignsCode(X509* cert) {
  const uint32_t flags = X509_get_extension_flags(cert);
  // When extended key usage is present it decides alone: a certificate limited to server
  // authentication fails even if its key usage allows digital signatures.
  if (flags & EXFLAG_XKUSAGE) return (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
  // Without a key usage extension OpenSSL returns all bits set, so the test passes.
  return (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

// Verifies one block against the unsigned bytes; on success the signer's
// chain (signer first) goes into the state.
LONG VerifyBlock(const std::string& bytes, size_t content, const Block& b, TrustState& state) {
  // The BIO reads straight from the file buffer without copying, so bytes must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> der(BIO_new_mem_buf(bytes.data() + b.offset, static_cast<int>(b.size)),
                                                &BIO_free);
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(d2i_CMS_bio(der.get(), nullptr),
                                                                         &CMS_ContentInfo_free);
  // A block that is framed correctly but does not parse as CMS is reported like a missing
  // signature.
  if (!cms) return TRUST_E_NOSIGNATURE;
  // The signature is detached, so the content has to be supplied here. CMS_BINARY keeps line
  // endings untouched; translating them would change the digest.
  std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(bytes.data(), static_cast<int>(content)), &BIO_free);
  // First the digest and the signature value, then the signer's chain on
  // its own, so the two failures give their own results.
  if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return TRUST_E_BAD_DIGEST;
  // The returned stack is ours but the certificates in it still belong to the CMS object, hence
  // sk_X509_free and not sk_X509_pop_free.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  if (!signers || sk_X509_num(signers) < 1) {
    sk_X509_free(signers);
    return TRUST_E_NO_SIGNER_CERT;
  }
  X509* signer = sk_X509_value(signers, 0);
  // Here the references are owned as well, so the stack is released with sk_X509_pop_free.
  STACK_OF(X509)* carried = CMS_get1_certs(cms.get());
  StorePtr store = MakeStore();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // Stays the result when the store or the context could not be set up.
  LONG result = TRUST_E_SUBJECT_NOT_TRUSTED;
  // The carried certificates are passed as untrusted: they can fill in intermediates, but the
  // chain must still end at something in the store.
  if (store && ctx && X509_STORE_CTX_init(ctx, store.get(), signer, carried) == 1) {
    if (X509_verify_cert(ctx) == 1) {
      // Usage is tested after the chain, so a certificate failing both reports the chain error.
      if (SignsCode(signer)) {
        STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx);
        state.SetChain(chain);
        sk_X509_pop_free(chain, X509_free);
        result = 0;
      } else {
        result = CERT_E_WRONG_USAGE;
      }
    } else {
      result = ChainError(X509_STORE_CTX_get_error(ctx));
    }
  }
  // The context borrows the store, signer and carried stack, so it is freed before them.
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(carried, X509_free);
  sk_X509_free(signers);
  ERR_clear_error();
  return result;
}

// Returns null for a null handle or a wrong tag, which makes closing without a state a plain
// no-op.
TrustState* StateOf(HANDLE h) {
  auto* s = static_cast<TrustState*>(h);
  return (s && s->tag == kStateTag) ? s : nullptr;
}

bool IsGenericVerifyV2(const GUID* g) {
  static const GUID v2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  return g && *g == v2;
}

}  // namespace

// Runs in two modes: close frees the state, and other actions verify a file. A state is handed out
// for the verify action only.
LONG WinVerifyTrust(void*, GUID* actionId, LPVOID data) {
  auto* wd = static_cast<WINTRUST_DATA*>(data);
  if (!IsGenericVerifyV2(actionId)) return TRUST_E_ACTION_UNKNOWN;
  if (!wd) return static_cast<LONG>(E_INVALIDARG);
  // Handled before the file checks, so closing needs no file information.
  if (wd->dwStateAction == WTD_STATEACTION_CLOSE) {
    TrustState* s = StateOf(wd->hWVTStateData);
    if (s) {
      s->tag = 0;
      delete s;
    }
    // Clearing the handle makes a second close through the same structure find nothing.
    wd->hWVTStateData = nullptr;
    return 0;
  }
  if (wd->dwUnionChoice != WTD_CHOICE_FILE) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  if (!wd->pFile || !wd->pFile->pcwszFilePath) return static_cast<LONG>(E_INVALIDARG);

  TrustState* state = nullptr;
  if (wd->dwStateAction == WTD_STATEACTION_VERIFY) {
    // The caller closes the state whatever the result, as with the system provider.
    state = new TrustState();
    state->data.cbStruct = sizeof(CRYPT_PROVIDER_DATA);
    state->data.pWintrustData = wd;
    wd->hWVTStateData = state;
  }
  // Takes the chain when the action is not verify, and is discarded on return.
  TrustState scratch;
  TrustState& st = state ? *state : scratch;

  std::string bytes;
  // The state is already attached to the caller's structure, so even this failure leaves one to
  // close.
  if (!ReadAll(qel_platform::ToNativePath(wd->pFile->pcwszFilePath), bytes)) return CRYPT_E_FILE_ERROR;
  size_t content = 0;
  std::vector<Block> blocks = ParseBlocks(bytes, content);
  WINTRUST_SIGNATURE_SETTINGS* ss = wd->pSignatureSettings;
  DWORD index = 0;
  if (ss) {
    // Three blocks give a count of 2. It is filled in before verification, so it holds even when
    // the chosen signature fails.
    if (ss->dwFlags & WSS_GET_SECONDARY_SIG_COUNT)
      ss->cSecondarySigs = blocks.empty() ? 0 : static_cast<DWORD>(blocks.size() - 1);
    if (ss->dwFlags & WSS_VERIFY_SPECIFIC) index = ss->dwIndex;
    // Records which signature was selected, not that it passed.
    ss->dwVerifiedSigIndex = index;
  }
  // Covers both an unsigned file and an index past the end: with two blocks, index 2 ends here.
  if (index >= blocks.size()) return TRUST_E_NOSIGNATURE;
  return VerifyBlock(bytes, content, blocks[index], st);
}

// The result points into the state and is valid until the close action.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData) {
  TrustState* s = StateOf(stateData);
  return s ? &s->data : nullptr;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* provData, DWORD signerIndex, BOOL counterSigner,
                                                    DWORD counterSignerIndex) {
  if (!provData || signerIndex >= provData->csSigners || !provData->pasSigners) return nullptr;
  CRYPT_PROVIDER_SGNR* s = &provData->pasSigners[signerIndex];
  // SetChain leaves the counter-signer count at zero, so for states built here this branch gives
  // null.
  if (counterSigner) {
    if (counterSignerIndex >= s->csCounterSigners || !s->pasCounterSigners) return nullptr;
    return &s->pasCounterSigners[counterSignerIndex];
  }
  return s;
}

// Index 0 is the signer's own certificate; higher indexes move towards the root.
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD certIndex) {
  if (!signer || certIndex >= signer->csCertChain || !signer->pasCertChain) return nullptr;
  return &signer->pasCertChain[certIndex];
}

// Returns the length including the terminator. A missing or unreadable certificate or name gives
// an empty string and 1.
DWORD CertGetNameStringW(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void*, LPWSTR name, DWORD nameChars) {
  std::string text;
  if (cert && cert->pbCertEncoded && cert->cbCertEncoded > 0) {
    const unsigned char* p = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded));
    if (x) {
      X509_NAME* n = (flags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(x) : X509_get_subject_name(x);
      // Puts the first entry of the given kind into text as UTF-8. False means absent or not
      // convertible, so the caller can try the next kind; an entry that is present but empty still
      // counts as found.
      auto attr = [&](int nid) {
        int i = X509_NAME_get_index_by_NID(n, nid, -1);
        if (i < 0) return false;
        unsigned char* u = nullptr;
        int len = ASN1_STRING_to_UTF8(&u, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i)));
        if (len >= 0 && u) text.assign(reinterpret_cast<char*>(u), static_cast<size_t>(len));
        OPENSSL_free(u);
        return len >= 0;
      };
      if (type == CERT_NAME_EMAIL_TYPE) {
        attr(NID_pkcs9_emailAddress);
      } else if (type == CERT_NAME_RDN_TYPE) {
        char buf[1024];
        if (X509_NAME_oneline(n, buf, sizeof(buf))) text = buf;
      } else {
        // The simple display name: the first of these present in the name.
        for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress})
          if (attr(nid)) break;
      }
      // The name is part of the certificate, so this must wait until text has been filled.
      X509_free(x);
    }
  }
  std::u16string w;
  // MultiByteToWideChar treats a zero length as an error, so empty text skips it. With an explicit
  // length, the count it returns has no terminator.
  if (!text.empty()) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    w.resize(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  }
  DWORD needed = static_cast<DWORD>(w.size() + 1);
  if (!name || nameChars == 0) return needed;
  // Example: "Example" needs 8. With room for 5, four characters and the terminator are written
  // and 5 is returned.
  DWORD copy = std::min<DWORD>(nameChars - 1, static_cast<DWORD>(w.size()));
  std::copy_n(w.begin(), copy, name);
  name[copy] = 0;
  return copy + 1;
}

namespace qeltest::platform {

// Replaces the whole list; an empty one brings back OpenSSL's default locations.
void SetTrustedRootCertificates(const std::vector<std::string>& pemFiles) {
  std::lock_guard<std::mutex> lock(StoreMutex());
  TrustedRoots() = pemFiles;
}

void ResetTrustStore() { SetTrustedRootCertificates({}); }

// Counts framed blocks without parsing or verifying them; an unreadable file also gives 0.
int CountFileSignatures(const std::string& path) {
  std::string bytes;
  if (!ReadAll(path, bytes)) return 0;
  size_t content = 0;
  return static_cast<int>(ParseBlocks(bytes, content).size());
}

// Signs only the content before existing blocks and adds the new block at the end, so every
// signature covers the same bytes and earlier ones stay valid.
bool AppendFileSignature(const std::string& path, const std::string& certPem, const std::string& keyPem,
                         const std::string& chainPem) {
  std::string bytes;
  if (!ReadAll(path, bytes)) return false;
  size_t content = 0;
  // Only the content size is needed here.
  ParseBlocks(bytes, content);

  auto readPem = [](const std::string& f, auto fn) {
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_file(f.c_str(), "r"), &BIO_free);
    return b ? fn(b.get()) : nullptr;
  };
  X509* cert = readPem(certPem, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); });
  EVP_PKEY* key = readPem(keyPem, [](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr); });
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (!chainPem.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_file(chainPem.c_str(), "r"), &BIO_free);
    // Reads certificates until one fails, which is also how the end of the file shows; the error
    // this leaves is cleared at the end.
    while (b) {
      X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
      if (!c) break;
      // The stack takes over the reference, which the final sk_X509_pop_free releases.
      sk_X509_push(chain, c);
    }
  }
  bool ok = false;
  if (cert && key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(bytes.data(), static_cast<int>(content)), &BIO_free);
    // The chain certificates are embedded in the CMS, where VerifyBlock later picks them up as
    // intermediates.
    CMS_ContentInfo* cms = CMS_sign(cert, key, chain, data.get(), CMS_BINARY | CMS_DETACHED);
    if (cms) {
      unsigned char* der = nullptr;
      int len = i2d_CMS_ContentInfo(cms, &der);
      if (len > 0) {
        std::string block(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        auto ulen = static_cast<std::uint32_t>(len);
        // Lowest byte first, as ParseBlocks reads it: a length of 300 is written as 2C 01 00 00.
        for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>((ulen >> (8 * i)) & 0xff));
        block.append(kMagic, sizeof(kMagic));
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        ok = static_cast<bool>(out);
      }
      OPENSSL_free(der);
      CMS_ContentInfo_free(cms);
    }
  }
  sk_X509_pop_free(chain, X509_free);
  EVP_PKEY_free(key);
  X509_free(cert);
  ERR_clear_error();
  return ok;
}

}  // namespace qeltest::platform
