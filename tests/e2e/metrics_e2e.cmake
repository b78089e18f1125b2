# The metrics endpoint with a real Prometheus server: headless service, dashboard with
# metrics, bad input.
if(TARGET sttp-sim)
  foreach(scen headless dashboard badinput)
    kv_add_e2e(metrics_e2e_${scen} GROUP metrics TIMEOUT 180
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/metrics_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
