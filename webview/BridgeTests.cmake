# The page tests serve their pages from a local HTTP server (cpp-httplib)
# and save what the pages show under the build folder's screens/.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(webview_tests PRIVATE PkgConfig::HTTPLIB)
target_compile_definitions(webview_tests PRIVATE QEL_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
