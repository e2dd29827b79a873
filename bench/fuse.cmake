# fuse: the kernel host's FUSE front end against NFS alone, local ext4 and a backing directory
# (bench/fuse.md).
#   cmake --build <build> --target fuse_bench     (as root)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBNFS REQUIRED IMPORTED_TARGET GLOBAL libnfs)
add_executable(fsbench ${CMAKE_CURRENT_LIST_DIR}/fsbench.cpp)
target_link_libraries(fsbench PRIVATE solhost_nfsc PkgConfig::LIBNFS)
if(TARGET solhost-host AND TARGET solhost-kernel)
  add_custom_target(fuse_bench
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuse.sh ${PROJECT_BINARY_DIR}
    DEPENDS fsbench solhost-host solhost-kernel solhost_mount solhost-mount solhost-umount solhost-disks
            solhost-format
    USES_TERMINAL)
endif()
