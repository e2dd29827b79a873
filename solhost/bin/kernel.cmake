# Stand-ins of the kernel host's commands: modload, modunload and nm (of /dev/ksyms).
if(TARGET solhost_user)
  add_executable(solhost-modload ${CMAKE_CURRENT_LIST_DIR}/modload.cpp)
  target_link_libraries(solhost-modload PRIVATE solhost_user)
  add_executable(solhost-modunload ${CMAKE_CURRENT_LIST_DIR}/modunload.cpp)
  target_link_libraries(solhost-modunload PRIVATE solhost_user)
endif()
add_executable(solhost-nm ${CMAKE_CURRENT_LIST_DIR}/nm.cpp)
