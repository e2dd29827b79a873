# engine-io: the client core's fused-I/O engine (alignment, canonical maps, serial and parallel
# per-disk transfers) over file-backed member disks, against plain pread/pwrite of the same files.
if(TARGET corvane_fsf)
  add_executable(engine-io ${CMAKE_CURRENT_LIST_DIR}/engine-io.cpp $<TARGET_OBJECTS:corvane_fsf>
                 $<TARGET_OBJECTS:corvane_fsf_fakecb> $<TARGET_OBJECTS:corvane_fsf_fakeos>
                 $<TARGET_OBJECTS:corvane_rtcore>)
  target_link_libraries(engine-io PRIVATE pthread)
endif()
