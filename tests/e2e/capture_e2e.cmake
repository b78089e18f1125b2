add_executable(capture_traffic ${CMAKE_CURRENT_LIST_DIR}/capture_traffic.cpp)
kv_add_e2e(capture_e2e GROUP capture TIMEOUT 120
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/capture_e2e.sh $<TARGET_FILE:kestrova> $<TARGET_FILE:capture_traffic>
                   ${PROJECT_SOURCE_DIR})
