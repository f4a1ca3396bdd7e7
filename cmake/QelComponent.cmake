# qel_component(dir [LABELS l...])
# Adds the sources of a folder to the library and its *_test.cpp files to one
# test program named after the folder. Each folder keeps its own list this way.
function(qel_component dir)
  cmake_parse_arguments(QC "" "" "LABELS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER _src EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER _src EXCLUDE REGEX "/testsupport_[^/]*\\.cpp$")
  if(_src)
    target_sources(qelsdkui_objs PRIVATE ${_src})
  endif()
  if(QEL_BUILD_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp ${CMAKE_SOURCE_DIR}/${dir}/testsupport_*.cpp)
    if(_tests)
      string(REPLACE "/" "_" _name "${dir}")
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
