# Unpacking benchmark (not a test): the runner's and the client's side.
add_executable(unpack_bench ${CMAKE_CURRENT_LIST_DIR}/unpack_bench.cpp)
target_link_libraries(unpack_bench PRIVATE brenlo_runner brenlo_client)
