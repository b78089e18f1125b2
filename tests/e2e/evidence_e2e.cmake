# What a real stream's standing rests on, under floods of forged directions beside a
# real TSSC connection (the flood generator, flood_segments, is built by fault_e2e.cmake).
# Floods: alone.
if(TARGET sttp-sim)
  foreach(scen tls-flood joined-rank)
    kv_add_e2e(evidence_e2e_${scen} GROUP evidence TIMEOUT 120 ALONE
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/evidence_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR} $<TARGET_FILE:flood_segments>)
  endforeach()
endif()
