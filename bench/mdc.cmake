# mdc-load: a load generator for corvaned (GetInitialMap and Close pairs from several senders).
add_executable(mdc-load ${CMAKE_CURRENT_LIST_DIR}/mdc-load.cpp)
target_link_libraries(mdc-load PRIVATE pthread)
