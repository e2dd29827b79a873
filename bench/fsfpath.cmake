# fsfpath-bench: the client core's fused data path over file-backed member disks against plain
# pread/pwrite on the same files (bench/fsfpath.md). Built with the core on its fake platform.
if(TARGET corvane_fsf)
  add_executable(fsfpath-bench ${CMAKE_CURRENT_LIST_DIR}/fsfpath.cpp $<TARGET_OBJECTS:corvane_fsf>
                 $<TARGET_OBJECTS:corvane_fsf_fakecb> $<TARGET_OBJECTS:corvane_fsf_fakeos>
                 $<TARGET_OBJECTS:corvane_rtcore>)
  target_link_libraries(fsfpath-bench PRIVATE GTest::gtest pthread)
endif()
