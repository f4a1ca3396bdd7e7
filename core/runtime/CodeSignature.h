#pragma once

#include <set>
#include <string>

#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

// Result of VerifyCertificate when the primary signature does not verify
// (the HRESULT of ERROR_NOT_FOUND).
inline constexpr int kSignatureNotVerified = static_cast<int>(0x80070490u);

// The company name in the subject of the certificates the kit's own files
// are signed with: the one value every check of the maker's signature uses.
const std::u16string& GetMakerSignerName();

// 1: the file is trusted and every signer is accepted; 0: a signer is not
// accepted (or its name cannot be read), or a secondary signature does not
// verify; kSignatureNotVerified: the primary signature does not verify.
// Without customName the signer must be the maker exactly; with it, the
// signer's name must contain `name` ("" accepts any; null accepts none).
int VerifyCertificate(const char16_t* path, bool customName, const char16_t* name);

// VerifyCertificate == 1, with the name in UTF-8 (null counts as "").
bool VerifyFileSignatureUtf8(const std::u16string& path, bool customName, const char* name);

bool CheckSignerName(HANDLE stateData, bool contains, const std::set<std::u16string>& names);

}  // namespace Tessaron::QELDesktopSDK
