# Latency measured from the wire: the monitor stopped and continued under a steady
# TSSC stream, every latency within the lag's tolerance (see latency_e2e.sh). Latency
# figures: alone.
if(TARGET sttp-sim)
  foreach(scen stall)
    kv_add_e2e(latency_e2e_${scen} GROUP latency TIMEOUT 120 ALONE
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/latency_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
