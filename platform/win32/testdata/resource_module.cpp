// A module that carries resources; its constructor leaves a trace so tests
// can tell whether its code ran.
#include <cstdlib>

__attribute__((constructor)) static void ResourceModuleLoaded() { setenv("QEL_RESOURCE_MODULE_RAN", "1", 1); }

extern "C" __attribute__((visibility("default"))) int ResourceModuleAnswer() { return 42; }
