# The page tests serve their pages from a local HTTP server (cpp-httplib).
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(webview_tests PRIVATE PkgConfig::HTTPLIB)
