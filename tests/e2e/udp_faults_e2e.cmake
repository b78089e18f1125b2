# A UDP data channel under faults with the real monitor: 1 % of its fragments lost to
# nftables, and a flood of first fragments beside it (memory figures: alone).
if(TARGET sttp-sim)
  foreach(scen loss flood)
    kv_when(alone ${scen} ALONE flood)
    kv_add_e2e(udp_faults_e2e_${scen} GROUP udp_faults TIMEOUT 150 ${alone}
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/udp_faults_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
