# The consent tests read the built-in archive from their own program and
# from the library file, and talk to a local preference service (cpp-httplib).
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
qel_add_resources(panels_tests RESOURCES "UCDC_DEFCOPY,110=${QEL_DEFCOPY_ZIP}" "23,107=${QEL_CONSENT_PAGE}"
                  "23,109=${QEL_OFFLINE_PAGE}")
add_dependencies(panels_tests qel_defcopy_zip QelSDKUI)
target_link_libraries(panels_tests PRIVATE PkgConfig::HTTPLIB)
target_compile_definitions(panels_tests PRIVATE
  QEL_DEFCOPY_ZIP="${QEL_DEFCOPY_ZIP}"
  QEL_DEFCOPY_SOURCES="${CMAKE_SOURCE_DIR}/resources/defcopy"
  QEL_LIBRARY_PATH="$<TARGET_FILE:QelSDKUI>")
# Tests that show a page save a screenshot there.
target_compile_definitions(panels_tests PRIVATE QEL_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
# The consent dialog's host test loads the core-library double through the
# library-path file, runs the helper double and probes an HTTPS profile page.
find_package(OpenSSL REQUIRED)
find_program(QEL_TINYPROXY tinyproxy PATHS /usr/bin /usr/sbin REQUIRED)
target_sources(panels_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/host/testsupport_SiblingDoubles.cpp
                                    ${CMAKE_SOURCE_DIR}/core/net/testsupport_LocalServers.cpp)
target_link_libraries(panels_tests PRIVATE OpenSSL::SSL OpenSSL::Crypto)
add_dependencies(panels_tests qelsdkcore_double_v2 lumariscore_double qelsdkutil_double)
target_compile_definitions(panels_tests PRIVATE
  QEL_HELPER_EXE="$<TARGET_FILE:qelsdkutil_double>"
  QEL_TINYPROXY_PATH="${QEL_TINYPROXY}"
  QEL_VORN_DOUBLE_PATH="$<TARGET_FILE:VornProxyManager>"
  QEL_CORE_DOUBLES_DIR="${CMAKE_BINARY_DIR}/tests/doubles/QelSDKCore"
  QEL_LUMARIS_DOUBLES_DIR="${CMAKE_BINARY_DIR}/tests/doubles/LumarisCore")
# The web dialog tests serve their pages with the web view layer's page server.
target_sources(panels_tests PRIVATE ${CMAKE_SOURCE_DIR}/webview/testsupport_PageServer.cpp)
