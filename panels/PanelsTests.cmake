# The consent tests read the built-in archive from their own program and
# from the library file, and talk to a local preference service (cpp-httplib).
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
qel_add_resources(panels_tests RESOURCES "UCDC_DEFCOPY,110=${QEL_DEFCOPY_ZIP}"
                  "23,109=${CMAKE_SOURCE_DIR}/resources/offline/offline.html")
add_dependencies(panels_tests qel_defcopy_zip QelSDKUI)
target_link_libraries(panels_tests PRIVATE PkgConfig::HTTPLIB)
target_compile_definitions(panels_tests PRIVATE
  QEL_DEFCOPY_ZIP="${QEL_DEFCOPY_ZIP}"
  QEL_DEFCOPY_SOURCES="${CMAKE_SOURCE_DIR}/resources/defcopy"
  QEL_LIBRARY_PATH="$<TARGET_FILE:QelSDKUI>")
# The web dialog tests serve their pages with the web view layer's page server.
target_sources(panels_tests PRIVATE ${CMAKE_SOURCE_DIR}/webview/testsupport_PageServer.cpp)
target_compile_definitions(panels_tests PRIVATE QEL_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
# The panel tests talk to the kit's core-library double, and save what pages show.
target_compile_definitions(panels_tests PRIVATE QEL_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
