# A task that fails ends the monitor in order: the pipeline and dashboard under tmux.
add_executable(task_failure_driver ${CMAKE_CURRENT_LIST_DIR}/task_failure_driver.cpp)
target_link_libraries(task_failure_driver PRIVATE kv_entry)
kv_add_e2e(task_failure_e2e GROUP task_failure TIMEOUT 60
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/task_failure_e2e.sh $<TARGET_FILE:task_failure_driver>)
