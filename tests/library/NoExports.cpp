// A shared library that loads but has none of the four exports.
extern "C" __attribute__((visibility("default"))) int NotTheLibrary() { return 1; }
