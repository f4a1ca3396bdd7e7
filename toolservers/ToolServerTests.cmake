# The tool-server tests talk to real peers: the helper-executable double for
# tokens, the reference servers and scripted peers installed from npm into
# tests/mcp (scripts/npm-peers.sh), and node from the system.
find_program(QEL_NODE_EXE NAMES node nodejs)
target_compile_definitions(toolservers_tests PRIVATE
  QEL_HELPER_EXE="$<TARGET_FILE:qelsdkutil_double>"
  QEL_CHILD_EXE="$<TARGET_FILE:qelchild>"
  QEL_MCP_PEERS_DIR="${CMAKE_SOURCE_DIR}/tests/mcp"
  QEL_NODE_EXE="${QEL_NODE_EXE}")
add_dependencies(toolservers_tests qelsdkutil_double qelchild)
# The broker's panel tests run the real assistant panel over recorded views.
target_sources(toolservers_tests PRIVATE ${CMAKE_SOURCE_DIR}/panels/testsupport_PanelFixture.cpp)
# The broker's page test runs the assistant page in the browser, served on
# loopback, and saves its screenshot. The core-library doubles call back into
# the program's exports, as they would the library's.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_sources(toolservers_tests PRIVATE ${CMAKE_SOURCE_DIR}/webview/testsupport_PageServer.cpp)
target_link_libraries(toolservers_tests PRIVATE PkgConfig::HTTPLIB)
target_compile_definitions(toolservers_tests PRIVATE QEL_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
set_target_properties(toolservers_tests PROPERTIES ENABLE_EXPORTS ON)
