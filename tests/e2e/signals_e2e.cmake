# Per-signal figures with the real monitor: the signals view, the metrics and the
# alert rules (faults), and the dashboard at 80x24 with two publishers (two).
if(TARGET sttp-sim)
  foreach(scen faults two)
    kv_add_e2e(signals_e2e_${scen} GROUP signals TIMEOUT 120
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/signals_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
