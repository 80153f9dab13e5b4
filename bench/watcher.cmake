# The watcher benchmark (event latency against a bare inotify loop, a burst, idle cost) and the rename soak.
add_executable(watcher_bench ${CMAKE_CURRENT_LIST_DIR}/watcher_bench.cpp)
target_link_libraries(watcher_bench PRIVATE tend_watcher tend_testing Threads::Threads)

find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_custom_target(rename_soak
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/rename_soak.py --tend $<TARGET_FILE:tend>
    DEPENDS tend
    USES_TERMINAL)
endif()
