# The launcher benchmark and the tiny program it starts.
add_executable(launcher_bench_child ${CMAKE_CURRENT_LIST_DIR}/launcher_child.c)
# A static child keeps the dynamic loader out of the per-run figure.
tend_link_static(launcher_bench_child)

add_executable(launcher_bench ${CMAKE_CURRENT_LIST_DIR}/launcher_bench.cpp)
target_link_libraries(launcher_bench PRIVATE tend_change_loop tend_launcher)
target_compile_definitions(launcher_bench PRIVATE LAUNCHER_CHILD="$<TARGET_FILE:launcher_bench_child>")
add_dependencies(launcher_bench launcher_bench_child)
