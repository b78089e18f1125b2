# The metrics endpoint with a real Prometheus server: headless service, dashboard with
# metrics, bad input.
if(TARGET sttp-sim)
  foreach(scen headless dashboard badinput)
    # headless checks rates over Prometheus' own windows: a scenario beside it can
    # stretch a scrape interval enough to blur them, so it runs alone.
    set(alone)
    if(scen STREQUAL "headless")
      set(alone ALONE)
    endif()
    kv_add_e2e(metrics_e2e_${scen} GROUP metrics TIMEOUT 180 ${alone}
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/metrics_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
