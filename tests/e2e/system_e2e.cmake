# Whole-system scenarios: simulator traffic across a veth pair, the monitor under tmux.
if(TARGET sttp-sim)
  foreach(scen compact11 compact17 tssc lag midstream join two-tssc two-compact11)
    add_test(NAME system_e2e_${scen}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/system_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                     ${PROJECT_SOURCE_DIR})
    set_tests_properties(system_e2e_${scen} PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 180 RUN_SERIAL TRUE)
  endforeach()
endif()
