# Runner benchmarks (not tests): a poster that relays lines the way the
# runner does, for the server-only figure beside bench/runner_bench.sh's
# end-to-end one.
add_executable(runner_line_poster ${CMAKE_CURRENT_LIST_DIR}/runner_line_poster.cpp)
target_link_libraries(runner_line_poster PRIVATE brenlo_common)
