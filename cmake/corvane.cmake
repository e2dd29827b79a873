# corvane_test(NAME SOURCES src... [LIBS lib...] [ROOT] [SERIAL] [TIMEOUT seconds])
#   A GoogleTest executable registered with CTest, one CTest test per gtest case.
#   ROOT: the test needs root (namespaces, loop devices, FUSE); it skips itself when not root.
#   SERIAL: its cases must not run beside other SERIAL tests.
#   TIMEOUT: how long CTest lets each case run (300 s unless given).
function(corvane_test name)
  cmake_parse_arguments(T "ROOT;SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock pthread)
  target_compile_definitions(${name} PRIVATE CORVANE_BUILD_DIR="${PROJECT_BINARY_DIR}"
                                             CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_ROOT)
    list(APPEND props LABELS root)
  endif()
  if(T_SERIAL)
    list(APPEND props RESOURCE_LOCK serial)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
