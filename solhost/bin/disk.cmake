# Stand-ins of the disk commands: "/usr/sbin/format" (solhost-format) and the disk-set tool.
if(TARGET solhost_disk)
  add_executable(solhost-format ${CMAKE_CURRENT_LIST_DIR}/format.cpp)
  target_link_libraries(solhost-format PRIVATE solhost_disk)
  add_executable(solhost-disks ${CMAKE_CURRENT_LIST_DIR}/disks.cpp)
  target_link_libraries(solhost-disks PRIVATE solhost_disk)
endif()
# The disk tests run the format stand-in inside a host, and the disk-set command.
if(TARGET solhost_disk_test AND TARGET solhost-format)
  add_dependencies(solhost_disk_test solhost-format solhost-disks)
endif()
