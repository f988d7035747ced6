# Server benchmark: line posting rate against the server and a raw-socket
# floor, stream delivery delay, /get_task under 1,000 open streams, and the
# server's memory during a large upload. Run bench/server_bench.sh.
add_executable(server_bench ${CMAKE_CURRENT_LIST_DIR}/server_bench.cpp)
target_link_libraries(server_bench PRIVATE brenlo_common CURL::libcurl Threads::Threads)
