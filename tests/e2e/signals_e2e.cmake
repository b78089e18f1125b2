# Per-signal figures with the real monitor: the signals view, the metrics and the
# alert rules (faults), and the dashboard at 80x24 with two publishers (two).
if(TARGET sttp-sim)
  foreach(scen faults two)
    add_test(NAME signals_e2e_${scen}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/signals_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                     ${PROJECT_SOURCE_DIR})
    set_tests_properties(signals_e2e_${scen} PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE)
  endforeach()
endif()
