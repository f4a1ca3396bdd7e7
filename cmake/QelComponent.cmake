# qel_component(dir [LABELS l...] [DEPENDS d...])
# Makes the library's code in a folder its own object library, qel_<dir with
# "/" as "_">, and its *_test.cpp files one test program named after the
# folder. DEPENDS names the folders this one builds on; without it, the
# folder may use every folder declared before it. platform/ is open to all.
#
# A folder's own sources and headers (tests and test helpers aside) may
# include only its own headers, those of the folders it builds on (and what
# those build on) and platform/: the build checks this before it compiles
# the folder, so an include against the direction fails the build.
set(QEL_COMPONENT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QelCheckIncludes.cmake)

function(qel_component dir)
  cmake_parse_arguments(QC "" "" "LABELS;DEPENDS" ${ARGN})
  string(REPLACE "/" "_" _name "${dir}")
  set(_lib qel_${_name})
  get_property(_declared GLOBAL PROPERTY QEL_COMPONENT_DIRS)
  if(NOT QC_DEPENDS AND NOT "DEPENDS" IN_LIST QC_KEYWORDS_MISSING_VALUES)
    set(QC_DEPENDS ${_declared})
  endif()
  set(_allowed ${dir})
  foreach(d ${QC_DEPENDS})
    if(NOT d IN_LIST _declared)
      message(FATAL_ERROR "qel_component(${dir}): ${d} is not declared before it")
    endif()
    string(REPLACE "/" "_" _dn "${d}")
    get_property(_da GLOBAL PROPERTY QEL_COMPONENT_ALLOWED_${_dn})
    list(APPEND _allowed ${d} ${_da})
  endforeach()
  list(REMOVE_DUPLICATES _allowed)
  set_property(GLOBAL PROPERTY QEL_COMPONENT_ALLOWED_${_name} ${_allowed})
  set_property(GLOBAL APPEND PROPERTY QEL_COMPONENT_DIRS ${dir})

  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER _src EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER _src EXCLUDE REGEX "/testsupport_[^/]*\\.cpp$")
  set(_deps "")
  foreach(d ${QC_DEPENDS})
    string(REPLACE "/" "_" _dn "${d}")
    list(APPEND _deps qel_${_dn})
  endforeach()
  if(_src)
    add_library(${_lib} OBJECT ${_src})
    target_link_libraries(${_lib} PUBLIC qelsdkui_objs ${_deps})
    target_compile_options(${_lib} PRIVATE -Wall -Wextra -Wno-unused-parameter)
    set_property(GLOBAL APPEND PROPERTY QEL_COMPONENT_TARGETS ${_lib})
    # The library files take every folder's objects once the whole tree is
    # read, so a folder declared after them is still part of them.
    cmake_language(EVAL CODE "
      cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL
                     target_sources qelsdkui_static PRIVATE [[$<TARGET_OBJECTS:${_lib}>]])
      cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL
                     target_sources QelSDKUI PRIVATE [[$<TARGET_OBJECTS:${_lib}>]])")
    # The include check runs once every folder is known.
    cmake_language(EVAL CODE "
      cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _qel_component_include_check [[${dir}]])")
  else()
    add_library(${_lib} INTERFACE)
    target_link_libraries(${_lib} INTERFACE qelsdkui_objs ${_deps})
  endif()

  if(QEL_BUILD_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp ${CMAKE_SOURCE_DIR}/${dir}/testsupport_*.cpp)
    if(_tests)
      set(_exe "${_name}_tests")
      add_executable(${_exe} ${_tests})
      target_link_libraries(${_exe} PRIVATE qelsdkui_static qeltestsupport GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_options(${_exe} PRIVATE -Wall -Wno-unused-parameter)
      # One label text: the discovery step splits a list of labels into
      # separate property arguments. ctest -L matches by regular expression,
      # so "core/runtime tsan" is selected by -L tsan and by -L core/runtime.
      string(JOIN " " _labels ${dir} ${QC_LABELS})
      gtest_discover_tests(${_exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${_labels}" TIMEOUT 300)
      set_property(GLOBAL APPEND PROPERTY QEL_TEST_EXES ${_exe})
    endif()
  endif()
endfunction()

function(_qel_component_include_check dir)
  string(REPLACE "/" "_" _name "${dir}")
  get_property(_allowed GLOBAL PROPERTY QEL_COMPONENT_ALLOWED_${_name})
  get_property(_all GLOBAL PROPERTY QEL_COMPONENT_DIRS)
  file(GLOB _checked CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.h)
  list(FILTER _checked EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER _checked EXCLUDE REGEX "/testsupport_[^/]*$")
  set(_stamp ${CMAKE_BINARY_DIR}/include_checks/${_name}.stamp)
  string(REPLACE ";" "," _allowed_arg "${_allowed}")
  string(REPLACE ";" "," _all_arg "${_all}")
  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DQEL_DIR=${dir} -DQEL_ALLOWED=${_allowed_arg} -DQEL_ALL=${_all_arg}
            -DQEL_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DQEL_STAMP=${_stamp} -P ${QEL_COMPONENT_SCRIPT}
    DEPENDS ${_checked} ${QEL_COMPONENT_SCRIPT}
    COMMENT "Checking the includes of ${dir}"
    VERBATIM)
  add_custom_target(qel_${_name}_includes DEPENDS ${_stamp})
  add_dependencies(qel_${_name} qel_${_name}_includes)
endfunction()
