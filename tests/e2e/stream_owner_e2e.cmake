# Segments forged with a real connection's own endpoints (a FIN off its place, a SYN
# with data at once, a byte far ahead) neither end it, take it over nor blind the monitor.
if(TARGET sttp-sim AND TARGET hostile_segments)
  foreach(scen forged-fin syn-takeover far-ahead)
    kv_add_e2e(stream_owner_e2e_${scen} GROUP stream_owner TIMEOUT 90
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/stream_owner_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR} $<TARGET_FILE:hostile_segments>)
  endforeach()
endif()
