# The network tests run against local servers (cpp-httplib), a real forward
# proxy (tinyproxy) and the proxy-library double.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)
find_program(QEL_TINYPROXY tinyproxy PATHS /usr/bin /usr/sbin REQUIRED)
target_link_libraries(core_net_tests PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(core_net_tests PRIVATE
  QEL_TINYPROXY_PATH="${QEL_TINYPROXY}"
  QEL_VORN_DOUBLE_PATH="$<TARGET_FILE:VornProxyManager>"
  QEL_VORN_NOEXPORT_PATH="$<TARGET_FILE:VornProxyManagerNoExport>")
add_dependencies(core_net_tests VornProxyManager VornProxyManagerNoExport)
