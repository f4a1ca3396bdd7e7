/*
 * Decides whether a file's Authenticode signatures verify and carry an accepted signer name.
 * VerifyCertificate asks WinVerifyTrust about the primary signature, hands the resulting state to
 * CheckSignerName, then repeats both steps for the secondary signatures. The provider's state is
 * held through `data` between calls, so each verify is paired with a close before the next verify
 * or the return. Revocation is not checked.
 */
#include "core/runtime/CodeSignature.h"

#include "core/runtime/Logger.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"

namespace Tessaron::QELDesktopSDK {

const std::u16string& GetMakerSignerName() {
  static const std::u16string name = u"Tessaron Inc.";
  return name;
}

bool CheckSignerName(HANDLE stateData, bool contains, const std::set<std::u16string>& names) {
  CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(
      WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(stateData), 0, FALSE, 0), 0);
  // A missing certificate leaves the length at 0, so a signer that cannot be reached is refused
  // below.
  PCCERT_CONTEXT context = cert ? cert->pCert : nullptr;
  DWORD len = context ? CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0) : 0;
  if (len == 0) {
    QEL_LOG_ERROR("Cannot get the length of the Issuer string");
    return false;
  }
  std::u16string signer(len, u'\0');
  if (CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, signer.data(), len) == 0) {
    QEL_LOG_ERROR("Cannot get the Issuer string");
    return false;
  }
  // The length from the API counts the closing null, which must go or the exact lookup in `names`
  // would not match. A 13-character name, for example, comes with a length of 14.
  signer.resize(len - 1);
  bool accepted = false;
  if (contains) {
    for (const auto& n : names) {
      // An empty name is found at position 0 of any signer, while an empty set matches none.
      if (signer.find(n) != std::u16string::npos) {
        accepted = true;
        break;
      }
    }
  } else {
    accepted = names.count(signer) != 0;
  }
  if (!accepted) QEL_LOG_ERROR("Certificate issuer is invalid: %s", WideToUtf8String(signer).c_str());
  return accepted;
}

int VerifyCertificate(const char16_t* path, bool customName, const char16_t* name) {
  std::set<std::u16string> names;
  if (customName) {
    if (name) names.insert(name);
  } else {
    names.insert(GetMakerSignerName());
  }
  std::string pathUtf8 = WideToUtf8String(path ? std::u16string(path) : std::u16string());

  WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path, nullptr, nullptr};
  WINTRUST_SIGNATURE_SETTINGS settings{};
  settings.cbStruct = sizeof(settings);
  settings.dwIndex = 0;
  // Verifies just the signature at dwIndex, 0 being the primary one, and asks for the number of
  // secondary signatures, which comes back in cSecondarySigs.
  settings.dwFlags = WSS_VERIFY_SPECIFIC | WSS_GET_SECONDARY_SIG_COUNT;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.pSignatureSettings = &settings;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

  QEL_LOG_DEV("Verifying primary signature... %s", pathUtf8.c_str());
  LONG status = WinVerifyTrust(nullptr, &action, &data);
  if (status != 0) {
    QEL_LOG_ERROR("VerifyCertificate: file: '%s' %s", pathUtf8.c_str(), FormatErrorText(static_cast<std::uint32_t>(status)).c_str());
    // A failed verify can still hold state, so it is closed before the return.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return kSignatureNotVerified;
  }
  int result = CheckSignerName(data.hWVTStateData, customName, names) ? 1 : 0;
  QEL_LOG_DEV("Success!\n");
  DWORD secondary = settings.cSecondarySigs;
  QEL_LOG_DEV("Found %d secondary signatures\n", static_cast<int>(secondary));

  for (DWORD i = 1; i <= secondary; ++i) {
    QEL_LOG_DEV("Verify secondary signature at index %d... ", static_cast<int>(i));
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    LONG closed = WinVerifyTrust(nullptr, &action, &data);
    if (closed != 0) {
      QEL_LOG_ERROR("VerifyCertificate: file: '%s' Error: %d", pathUtf8.c_str(), static_cast<int>(closed));
      return result;
    }
    // The next verify must not see the state just closed. `data` points at `settings`, so changing
    // dwIndex is enough to select the next signature.
    data.hWVTStateData = nullptr;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    settings.dwIndex = i;
    status = WinVerifyTrust(nullptr, &action, &data);
    if (status != 0) {
      // Every signature the file carries must hold: one that does not
      // verify refuses the file.
      QEL_LOG_ERROR("VerifyCertificate: file: '%s' %s", pathUtf8.c_str(), FormatErrorText(static_cast<std::uint32_t>(status)).c_str());
      result = 0;
      break;
    }
    // The result can only fall: a rejected name sets 0, and a later accepted one does not restore
    // 1.
    if (!CheckSignerName(data.hWVTStateData, customName, names)) result = 0;
    QEL_LOG_DEV("Success!");
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &data);
  return result;
}

bool VerifyFileSignatureUtf8(const std::u16string& path, bool customName, const char* name) {
  std::u16string wideName = Utf8ToWideFromCString(name ? name : "");
  return VerifyCertificate(path.c_str(), customName, wideName.c_str()) == 1;
}

}  // namespace Tessaron::QELDesktopSDK
