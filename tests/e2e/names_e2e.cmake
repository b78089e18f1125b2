# Signals and devices by their names with the real monitor: a mirror port (both
# directions), the subscriber's host, and a restart with a state directory.
if(TARGET sttp-sim)
  foreach(scen mirror subscriber restart)
    kv_add_e2e(names_e2e_${scen} GROUP names TIMEOUT 150
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/names_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
