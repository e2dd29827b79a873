# getmap: GetInitialMap round-trip times through corvaned and libvolmap (bench/getmap.md).
#   cmake --build <build> --target getmap_bench     (as root)
if(TARGET corvaned AND TARGET volmap AND TARGET volmap-getmap AND TARGET corvaneufsmod)
  add_custom_target(getmap_bench
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/getmap.sh ${PROJECT_BINARY_DIR} 100
    DEPENDS corvaned volmap volmap-getmap solhost-kernel corvaneufsmod solhost-nm solhost-mount solhost-modload
    USES_TERMINAL)
endif()
