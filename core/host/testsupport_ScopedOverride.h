#pragma once

// Test-only: a stand-in for one service slot for a scope.

namespace qeltest {

// Installs a stand-in for one service for a scope and puts back what was
// there before, also when a failed assertion ends the test early. A null
// stand-in is the library's own for the scope.
template <typename Service, Service* (*Install)(Service*)>
class ScopedOverride {
 public:
  explicit ScopedOverride(Service* service) : previous_(Install(service)) {}
  ~ScopedOverride() { Install(previous_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Service* previous_;
};

}  // namespace qeltest
