# The library's own resources, made at build time from the sources here.
# "23,107": the consent page, one self-contained document.
set(QEL_CONSENT_PAGE ${CMAKE_SOURCE_DIR}/resources/consent/consent.html)
# "23,109": the offline page of the panels, one self-contained document.
set(QEL_OFFLINE_PAGE ${CMAKE_SOURCE_DIR}/resources/offline/offline.html)
# "UCDC_DEFCOPY,110": the default consent texts, one deflated entry per
# locale at the archive's root.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)

set(QEL_DEFCOPY_LOCALES cs da de en-CA en-GB en-US en es-MX es fi fr-CA fr hu it ja ko nb nl no pl pt-BR pt-PT pt
                        ru sv tr zh-CN zh-HK zh-TW)
set(QEL_DEFCOPY_SOURCES "")
foreach(l ${QEL_DEFCOPY_LOCALES})
  list(APPEND QEL_DEFCOPY_SOURCES ${CMAKE_SOURCE_DIR}/resources/defcopy/${l}.json)
endforeach()
set(QEL_DEFCOPY_ZIP ${CMAKE_BINARY_DIR}/generated/resources/defcopy.zip)

add_executable(qel_makezip ${CMAKE_SOURCE_DIR}/resources/tools/MakeZip.cpp)
target_link_libraries(qel_makezip PRIVATE PkgConfig::MINIZIP)
add_custom_command(OUTPUT ${QEL_DEFCOPY_ZIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/resources
  COMMAND qel_makezip ${QEL_DEFCOPY_ZIP} ${QEL_DEFCOPY_SOURCES}
  DEPENDS qel_makezip ${QEL_DEFCOPY_SOURCES}
  COMMENT "Packing the default consent texts"
  VERBATIM)
add_custom_target(qel_defcopy_zip DEPENDS ${QEL_DEFCOPY_ZIP})

# The extraction code reads the archive through minizip.
target_link_libraries(qelsdkui_objs PUBLIC PkgConfig::MINIZIP)
