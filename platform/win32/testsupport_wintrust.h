#pragma once

#include <string>
#include <vector>

// Test-only control of the trust provider in platform/win32/wintrust.h.
namespace qeltest::platform {

// The root certificates (PEM files) signers must chain to. An empty list
// goes back to the system's default certificate folders.
void SetTrustedRootCertificates(const std::vector<std::string>& pemFiles);
void ResetTrustStore();

// Appends a signature block to `path`, made over the file's unsigned bytes
// with the signer's certificate and key (PEM files). `chainPem` may name a
// PEM file of intermediate certificates to carry along. The first block
// written is the primary signature; later ones are secondary signatures.
bool AppendFileSignature(const std::string& path, const std::string& certPem, const std::string& keyPem,
                         const std::string& chainPem = std::string());

// The number of signature blocks at the end of the file (0 when unsigned).
int CountFileSignatures(const std::string& path);

}  // namespace qeltest::platform
