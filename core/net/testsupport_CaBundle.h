#pragma once

#include <string>

// Test-only: a certificate-authority bundle that every new handle trusts in
// place of the system store (verification itself stays on). Empty restores
// the system store.
namespace qeltest::net {

void SetCaBundle(const std::string& pemPath);

}  // namespace qeltest::net
