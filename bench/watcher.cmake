# The watcher benchmark: event latency against a bare inotify loop, a burst, idle cost.
add_executable(watcher_bench ${CMAKE_CURRENT_LIST_DIR}/watcher_bench.cpp)
target_link_libraries(watcher_bench PRIVATE tend_watcher Threads::Threads)
