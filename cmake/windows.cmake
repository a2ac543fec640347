# The Windows build (mingw-w64, i686): QXPCX10N.dll, which imports its kernel
# QXKRN10N.dll by ordinal, the stand-in QXKRN10N.dll, and the test programs,
# run through wine. Included from the top CMakeLists.txt when WIN32.

# The runtime is linked in statically: the DLLs and the test programs need
# nothing beyond the system's DLLs (and the kernel).
add_link_options(-static)
# DLLs and programs side by side, where the loader finds them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
endif()

# The module's export list: the ordinals of filter/QXPCX10N.def, for the
# entry points that filter/exports.map names. Sets QXPCX_EXPORTS to them as
# "ordinal:name ...".
function(qxpcx_module_def source map out)
  file(STRINGS ${map} map_lines)
  set(names "")
  foreach(line IN LISTS map_lines)
    if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*);")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  file(STRINGS ${source} def_lines)
  set(text "")
  set(exports "")
  foreach(line IN LISTS def_lines)
    if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)(@[0-9]+)?[ \t]+@([0-9]+)")
      if(NOT CMAKE_MATCH_1 IN_LIST names)
        continue()
      endif()
      string(APPEND exports " ${CMAKE_MATCH_3}:${CMAKE_MATCH_1}")
    endif()
    string(APPEND text "${line}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source} ${map})
  string(STRIP "${exports}" exports)
  set(QXPCX_EXPORTS "${exports}" PARENT_SCOPE)
endfunction()

macro(qxpcx_add_windows_dlls)
  # The kernel import library: ordinals only, so the module's import table
  # names no service.
  set(QXKRN_ORDINALS_LIB ${CMAKE_BINARY_DIR}/libqxkrn10n_ordinals.a)
  add_custom_command(OUTPUT ${QXKRN_ORDINALS_LIB}
    COMMAND ${CMAKE_DLLTOOL} -d ${PROJECT_SOURCE_DIR}/kernel/QXKRN10N.def -l ${QXKRN_ORDINALS_LIB}
    DEPENDS ${PROJECT_SOURCE_DIR}/kernel/QXKRN10N.def
    COMMENT "Kernel import library by ordinal")
  add_custom_target(qxkrn10n_ordinals DEPENDS ${QXKRN_ORDINALS_LIB})

  # The stand-in kernel QXKRN10N.dll.
  add_library(QXKRN10N SHARED platform/kernel/kernel_win32.cpp platform/kernel/kernel_common.cpp
    platform/kernel/kernel_win32.def)
  target_include_directories(QXKRN10N PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_compile_definitions(QXKRN10N PRIVATE QXKRN_BUILD)
  set_target_properties(QXKRN10N PROPERTIES PREFIX "")

  # The module QXPCX10N.dll: exactly the entry points of its .def, DllMain's
  # stdcall name undecorated by --kill-at.
  set(QXPCX_DEF ${CMAKE_BINARY_DIR}/QXPCX10N.def)
  qxpcx_module_def(${PROJECT_SOURCE_DIR}/filter/QXPCX10N.def ${PROJECT_SOURCE_DIR}/filter/exports.map
    ${QXPCX_DEF})
  add_library(QXPCX10N SHARED $<TARGET_OBJECTS:qxpcx_module> ${QXPCX_DEF})
  target_include_directories(QXPCX10N PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(QXPCX10N PRIVATE ${QXKRN_ORDINALS_LIB})
  target_link_options(QXPCX10N PRIVATE -Wl,--kill-at)
  add_dependencies(QXPCX10N qxkrn10n_ordinals)
  set_target_properties(QXPCX10N PROPERTIES PREFIX "" LINK_DEPENDS ${QXKRN_ORDINALS_LIB})
endmacro()
