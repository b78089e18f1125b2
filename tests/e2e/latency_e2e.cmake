# Latency measured from the wire: the monitor stopped and continued under a steady
# TSSC stream, every latency within the lag's tolerance (see latency_e2e.sh).
if(TARGET sttp-sim)
  foreach(scen stall)
    add_test(NAME latency_e2e_${scen}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/latency_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                     ${PROJECT_SOURCE_DIR})
    set_tests_properties(latency_e2e_${scen} PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE)
  endforeach()
endif()
