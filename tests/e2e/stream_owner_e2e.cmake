# Segments forged with a real connection's own endpoints (a FIN off its place, a SYN
# with data at once, a byte far ahead) neither end it, take it over nor blind the monitor.
if(TARGET sttp-sim AND TARGET hostile_segments)
  foreach(scen forged-fin syn-takeover far-ahead)
    add_test(NAME stream_owner_e2e_${scen}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/stream_owner_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                     ${PROJECT_SOURCE_DIR} $<TARGET_FILE:hostile_segments>)
    set_tests_properties(stream_owner_e2e_${scen} PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 90 RUN_SERIAL TRUE)
  endforeach()
endif()
