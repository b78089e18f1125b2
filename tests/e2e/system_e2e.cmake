# Whole-system scenarios: simulator traffic across a veth pair, the monitor under tmux.
if(TARGET sttp-sim)
  foreach(scen compact11 compact17 tssc lag midstream join two-tssc two-compact11)
    # midstream must read its note while a short burst still runs: a loaded machine
    # can outlast the burst, so it runs alone.
    kv_when(alone ${scen} ALONE midstream)
    kv_add_e2e(system_e2e_${scen} GROUP system TIMEOUT 180 ${alone}
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/system_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
