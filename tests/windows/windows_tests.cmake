# Windows only: the export and import tables of the two DLLs, and the tests
# that load the module as a host does (tests/windows/*.cpp), run under wine.
add_test(NAME pe_tables COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-pe-tables.sh ${CMAKE_OBJDUMP}
  $<TARGET_FILE:QXPCX10N> $<TARGET_FILE:QXKRN10N>
  "1:DllMain 100:fltInfo 101:fltLoad 102:fltSave 103:fltDeletePage")

file(GLOB QXPCX_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*.cpp)
if(QXPCX_WINDOWS_TEST_SOURCES)
  add_executable(qxpcx_windows_tests ${QXPCX_WINDOWS_TEST_SOURCES})
  target_include_directories(qxpcx_windows_tests PRIVATE ${PROJECT_SOURCE_DIR})
  # The module is loaded at run time, by LoadLibrary; the kernel is linked.
  target_link_libraries(qxpcx_windows_tests PRIVATE QXKRN10N qxpcx_gtest_main)
  add_dependencies(qxpcx_windows_tests QXPCX10N)
  gtest_discover_tests(qxpcx_windows_tests DISCOVERY_MODE PRE_TEST)
endif()
