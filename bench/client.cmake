# Client benchmarks (not tests): packing speed of the project archive.
# bench/client_bench.sh runs them together with the end-to-end figures.
add_executable(client_pack_bench ${CMAKE_CURRENT_LIST_DIR}/client_pack_bench.cpp)
target_link_libraries(client_pack_bench PRIVATE brenlo_client)
