add_executable(capture_traffic ${CMAKE_CURRENT_LIST_DIR}/capture_traffic.cpp)
add_test(NAME capture_e2e
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/capture_e2e.sh $<TARGET_FILE:kestrova> $<TARGET_FILE:capture_traffic>
                 ${PROJECT_SOURCE_DIR})
# 77: not root or no namespaces here; shown as skipped with the script's reason.
set_tests_properties(capture_e2e PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE)
