# The panes follow the real stream, and a terminal nobody reads never holds the
# capture (see panes_e2e.sh).
if(TARGET sttp-sim)
  foreach(scen stray-segment unread-terminal)
    add_test(NAME panes_e2e_${scen}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/panes_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                     ${PROJECT_SOURCE_DIR})
    set_tests_properties(panes_e2e_${scen} PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE)
  endforeach()
endif()
