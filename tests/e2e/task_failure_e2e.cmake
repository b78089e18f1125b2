# A task that fails ends the monitor in order: the pipeline and dashboard under tmux.
add_executable(task_failure_driver ${CMAKE_CURRENT_LIST_DIR}/task_failure_driver.cpp)
target_link_libraries(task_failure_driver PRIVATE kv_entry)
add_test(NAME task_failure_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/task_failure_e2e.sh $<TARGET_FILE:task_failure_driver>)
set_tests_properties(task_failure_e2e PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 60 RUN_SERIAL TRUE)
