# The rename soak: directories renamed under a running tend, its watches counted.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_custom_target(rename_soak
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/rename_soak.py --tend $<TARGET_FILE:tend>
    DEPENDS tend
    USES_TERMINAL)
endif()
