# Per-signal figures with the real monitor: the signals view, the metrics and the
# alert rules (faults), and the dashboard at 80x24 with two publishers (two).
# faults reads the views and scrapes while a publisher of a fixed length still runs: a
# loaded machine can stretch those steps past its end, so it runs alone.
if(TARGET sttp-sim)
  foreach(scen faults two)
    kv_when(alone ${scen} ALONE faults)
    kv_add_e2e(signals_e2e_${scen} GROUP signals TIMEOUT 120 ${alone}
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/signals_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
