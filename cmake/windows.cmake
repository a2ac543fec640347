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
    platform/kernel/kernel_sources.cpp
    platform/kernel/kernel_win32.def)
  target_include_directories(QXKRN10N PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_compile_definitions(QXKRN10N PRIVATE QXKRN_BUILD)
  set_target_properties(QXKRN10N PROPERTIES PREFIX "")

  # The module QXPCX10N.dll: exactly the entry points of its .def, DllMain's
  # stdcall name undecorated by --kill-at.
  add_library(QXPCX10N SHARED $<TARGET_OBJECTS:qxpcx_module> filter/QXPCX10N.def)
  target_include_directories(QXPCX10N PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(QXPCX10N PRIVATE qxpcx_codec ${QXKRN_ORDINALS_LIB})
  target_link_options(QXPCX10N PRIVATE -Wl,--kill-at)
  add_dependencies(QXPCX10N qxkrn10n_ordinals)
  set_target_properties(QXPCX10N PROPERTIES PREFIX "" LINK_DEPENDS ${QXKRN_ORDINALS_LIB})
endmacro()
