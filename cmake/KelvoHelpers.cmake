# Helpers shared by every folder of the tree.

# kelvo_platform_lib(<name> SOURCES <src>... [LINK <lib>...])
# A platform stand-in: shared library lib<name>.so whose headers live in its own
# folder (platform/<name>/) and are installed under include/platform.  Each one
# links the stand-ins' call journal (platform/standin_journal).
function(kelvo_platform_lib name)
  cmake_parse_arguments(P "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} SHARED ${P_SOURCES})
  add_library(kelvo::${name} ALIAS ${name})
  kelvo_register_platform_lib(${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/platform>)
  if(P_LINK)
    target_link_libraries(${name} PUBLIC ${P_LINK})
  endif()
  # Every stand-in may enter its calls in the one call journal.
  if(NOT name STREQUAL "standin_journal")
    target_link_libraries(${name} PUBLIC standin_journal)
  endif()
  # A stand-in that keeps files takes its default folder under the device root.
  target_compile_definitions(${name} PRIVATE KELVO_DEVICE_ROOT="${KELVO_DEVICE_ROOT}")
  file(GLOB headers ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  install(TARGETS ${name} EXPORT kelvoTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/platform)
endfunction()

# kelvo_add_test(<source.cpp> [SERIAL] [TIMEOUT <s>] [LINK <lib>...])
# One GoogleTest program per test source; exports its symbols so that the library
# finds hooks that a test defines.  Each test runs in a process of its own with a
# fresh device root (tests/support/test_env.cpp).  SERIAL runs its tests alone (no
# other test in parallel), for programs that use something of the whole host.
# CTest names carry no parameter values: value-parameterised suites name their
# cases with a name generator, typed suites go by their numeric index.
function(kelvo_add_test src)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "LINK" ${ARGN})
  set(serial "")
  if(T_SERIAL)
    list(APPEND serial RUN_SERIAL TRUE)
  endif()
  if(T_TIMEOUT)
    list(APPEND serial TIMEOUT ${T_TIMEOUT})
  endif()
  if(serial)
    list(PREPEND serial PROPERTIES)
  endif()
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE kelvo_ver kelvo_test_support ${T_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${serial})
endfunction()

# Every platform stand-in registers itself here so that the library links them all,
# as it does on the device.
function(kelvo_register_platform_lib name)
  set_property(GLOBAL APPEND PROPERTY KELVO_PLATFORM_LIBS ${name})
endfunction()
