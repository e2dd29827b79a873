# system: fused I/O against the same mount unfused (NFS) and the raw disk, on a server and a
# client host as the demo makes them (bench/system.md).
#   cmake --build <build> --target system_bench     (as root)
if(TARGET corvaned AND TARGET corvanefsmod AND TARGET corvanefs AND TARGET Corvaneconfig)
  add_custom_target(system_bench
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/system.sh ${PROJECT_BINARY_DIR}
    DEPENDS corvaned volmap corvaneufsmod corvanefsmod corvanefs Corvaneconfig iobench solhost-host solhost-disks
            solhost-kernel solhost_mount solhost-nm solhost-mount solhost-umount solhost-modload solhost-modunload
            solhost-format
    USES_TERMINAL)
endif()
