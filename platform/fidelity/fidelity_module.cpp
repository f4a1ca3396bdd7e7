// A module with one export and one resource, loaded by the module tests.
#ifdef _WIN32
#define FID_EXPORT extern "C" __declspec(dllexport)
#else
#define FID_EXPORT extern "C" __attribute__((visibility("default")))
#endif

FID_EXPORT int FidelityAnswer() { return 42; }
