# The mount and umount stand-ins (installed as /usr/sbin/mount and /usr/sbin/umount in hosts).
if(TARGET solhost_fs)
  add_executable(solhost-mount ${CMAKE_CURRENT_LIST_DIR}/mount.cpp)
  target_link_libraries(solhost-mount PRIVATE solhost_fs solhost_mountclient)
  add_executable(solhost-umount ${CMAKE_CURRENT_LIST_DIR}/umount.cpp)
  target_link_libraries(solhost-umount PRIVATE solhost_fs solhost_mountclient)
endif()
