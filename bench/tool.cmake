# Whole-tool benchmark and soak run: their compiled helpers and one target each to run them.
find_package(Python3 COMPONENTS Interpreter)

add_executable(bench_stamp ${CMAKE_CURRENT_LIST_DIR}/stamp.c)
# A static program skips the dynamic loader, so its reading lies closest to the spawn.
tend_link_static(bench_stamp)

add_executable(bench_bare_loop ${CMAKE_CURRENT_LIST_DIR}/bare_loop.c)
# Its -s stage hands each record between threads, a cost the tool does not pay.
find_package(Threads REQUIRED)
target_link_libraries(bench_bare_loop PRIVATE Threads::Threads)

if(Python3_Interpreter_FOUND)
  add_custom_target(tool_bench
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tool_bench.py
            --tend $<TARGET_FILE:tend> --stamp $<TARGET_FILE:bench_stamp> --floor $<TARGET_FILE:bench_bare_loop>
    DEPENDS tend bench_stamp bench_bare_loop
    USES_TERMINAL)
  add_custom_target(tool_soak
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tool_soak.py --tend $<TARGET_FILE:tend>
    DEPENDS tend
    USES_TERMINAL)
endif()
