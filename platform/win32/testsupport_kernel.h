#pragma once

// Test-only view of the kernel-object waits.

namespace qeltest::platform {

// How often a thread blocked in a wait was woken to look at its objects
// again, over the whole process.
unsigned long long KernelWaiterWakeups();

}  // namespace qeltest::platform
