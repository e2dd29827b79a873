# solhost-host: emulated hosts from the shell (the demo and scripts).
if(TARGET solhost_host)
  add_executable(solhost-host ${CMAKE_CURRENT_LIST_DIR}/host.cpp)
  target_link_libraries(solhost-host PRIVATE solhost_host)
  if(TARGET solhost_host_test)
    add_dependencies(solhost_host_test solhost-host)
  endif()
endif()
