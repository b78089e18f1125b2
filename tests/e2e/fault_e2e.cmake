# Fault scenarios: broken and hostile traffic, the interface going away, signals.
add_executable(flood_segments ${CMAKE_CURRENT_LIST_DIR}/flood_segments.cpp)
# huge and flood measure the monitor's memory growth: alone.
if(TARGET sttp-sim)
  foreach(scen reset garbage segments huge vethdel burst-term kill9 sigint2 flood)
    kv_when(alone ${scen} ALONE huge flood)
    kv_add_e2e(fault_e2e_${scen} GROUP fault TIMEOUT 180 ${alone}
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fault_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR} $<TARGET_FILE:flood_segments>)
  endforeach()
endif()
