# The metrics endpoint with a real Prometheus server: headless service, dashboard with
# metrics, bad input.
if(TARGET sttp-sim)
  foreach(scen headless dashboard badinput)
    add_test(NAME metrics_e2e_${scen}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/metrics_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                     ${PROJECT_SOURCE_DIR})
    set_tests_properties(metrics_e2e_${scen} PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 180 RUN_SERIAL TRUE)
  endforeach()
endif()
