set(_qel_sibling_double_src ${CMAKE_CURRENT_LIST_DIR}/SiblingDouble.cpp)
# Builds the scriptable sibling-library double (SiblingDouble.cpp) with an
# export suffix and a file version into <binary dir>/<folder>.
# qel_sibling_double(<target> <suffix> <folder> <version> [defines...])
function(qel_sibling_double target suffix folder version)
  add_library(${target} SHARED ${_qel_sibling_double_src})
  target_compile_definitions(${target} PRIVATE QEL_DOUBLE_SUFFIX=${suffix} QEL_DOUBLE_VERSION="${version}" ${ARGN})
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
  # Unloads like a DLL: GNU unique symbols (the json library's inline
  # statics) would keep it loaded after its last FreeLibrary.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${suffix} NO_SONAME ON
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${folder})
  qel_add_resources(${target} VERSION ${version})
  set_property(GLOBAL APPEND PROPERTY QEL_SIBLING_DOUBLES ${target})
endfunction()
