# The queue benchmark: hand-over latency, plain and inside a three-way select, throughput, idle cost.
add_executable(queue_bench ${CMAKE_CURRENT_LIST_DIR}/queue_bench.cpp)
target_link_libraries(queue_bench PRIVATE tend_queue tend_base Threads::Threads)
