# The panes follow the real stream, and a terminal nobody reads never holds the
# capture (see panes_e2e.sh). unread-terminal runs alone: it stops reading a terminal
# under 2,000 frames a second, and a scenario beside it would share that load.
if(TARGET sttp-sim)
  foreach(scen stray-segment unread-terminal)
    kv_when(alone ${scen} ALONE unread-terminal)
    kv_add_e2e(panes_e2e_${scen} GROUP panes TIMEOUT 120 ${alone}
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/panes_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
