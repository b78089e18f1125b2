# The metrics endpoint with a real Prometheus server: headless service, dashboard with
# metrics, bad input.
if(TARGET sttp-sim)
  foreach(scen headless dashboard badinput)
    # headless checks rates over Prometheus' own windows, mostly waiting for them: it
    # starts first, beside the soak's light traffic, never beside a flood (those run
    # alone).
    kv_when(order ${scen} FIRST headless)
    kv_add_e2e(metrics_e2e_${scen} GROUP metrics TIMEOUT 180 ${order}
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/metrics_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
