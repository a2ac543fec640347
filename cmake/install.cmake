# What cmake --install puts in place: the module, the stand-in kernel, the
# public headers, the tool, a CMake package (find_package(qxpcx)) and a
# pkg-config file (qxpcx.pc). Headers keep their folders under
# include/qxpcx, so that they include each other as in this tree.
include(CMakePackageConfigHelpers)
set(QXPCX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qxpcx)
set(QXPCX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qxpcx)

install(TARGETS QXPCX10N QXKRN10N EXPORT qxpcxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${QXPCX_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/abi/qxpcx.h DESTINATION ${QXPCX_INSTALL_INCLUDEDIR}/abi)
install(FILES ${PROJECT_SOURCE_DIR}/kernel/kernel.h DESTINATION ${QXPCX_INSTALL_INCLUDEDIR}/kernel)
install(FILES ${PROJECT_SOURCE_DIR}/platform/kernel/palettes.h
  ${PROJECT_SOURCE_DIR}/platform/kernel/last_error.h
  DESTINATION ${QXPCX_INSTALL_INCLUDEDIR}/platform/kernel)
if(TARGET qxpcx_embed)
  install(TARGETS qxpcx_embed EXPORT qxpcxTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${QXPCX_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/embed/qxpcx_embed.h ${PROJECT_SOURCE_DIR}/embed/qxpcx_embed.hpp
    DESTINATION ${QXPCX_INSTALL_INCLUDEDIR}/embed)
endif()
if(TARGET qxpcx)
  install(TARGETS qxpcx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT qxpcxTargets NAMESPACE qxpcx:: DESTINATION ${QXPCX_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qxpcxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qxpcxConfig.cmake INSTALL_DESTINATION ${QXPCX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qxpcxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qxpcxConfig.cmake ${PROJECT_BINARY_DIR}/qxpcxConfigVersion.cmake
  DESTINATION ${QXPCX_INSTALL_CMAKEDIR})

# The pkg-config file finds its prefix from where it is installed, so that
# it holds for any --prefix given to cmake --install.
set(QXPCX_PC_PREFIX "\${pcfiledir}")
string(REGEX MATCHALL "[^/]+" QXPCX_PC_PARTS "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(part ${QXPCX_PC_PARTS})
  string(APPEND QXPCX_PC_PREFIX "/..")
endforeach()
# Windows programs link the DLLs' import libraries and find the DLLs in bin/.
if(WIN32)
  set(QXPCX_PC_LIBS "-lQXPCX10N.dll -lQXKRN10N.dll")
else()
  set(QXPCX_PC_LIBS "-l:QXPCX10N.so -l:QXKRN10N.so -Wl,-rpath,\${libdir}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qxpcx.pc.in ${PROJECT_BINARY_DIR}/qxpcx.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qxpcx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The embedding library has a pkg-config file of its own.
if(TARGET qxpcx_embed)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qxpcx-embed.pc.in ${PROJECT_BINARY_DIR}/qxpcx-embed.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/qxpcx-embed.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
