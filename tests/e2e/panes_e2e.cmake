# The panes follow the real stream, and a terminal nobody reads never holds the
# capture (see panes_e2e.sh). The script waits for every other monitor on the machine
# to end: alone.
if(TARGET sttp-sim)
  foreach(scen stray-segment unread-terminal)
    kv_add_e2e(panes_e2e_${scen} GROUP panes TIMEOUT 120 ALONE
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/panes_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
