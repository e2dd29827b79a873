# mdc-load: a load generator for corvaned (GetInitialMap and Close pairs from several senders);
# udp-echo: the plain echo server it is measured against.
add_executable(mdc-load ${CMAKE_CURRENT_LIST_DIR}/mdc-load.cpp)
target_link_libraries(mdc-load PRIVATE pthread)
add_executable(udp-echo ${CMAKE_CURRENT_LIST_DIR}/udp-echo.cpp)
target_link_libraries(udp-echo PRIVATE pthread)
