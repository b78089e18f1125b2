# What a real stream's standing rests on, under floods of forged directions beside a
# real TSSC connection (the flood generator, flood_segments, is built by fault_e2e.cmake).
if(TARGET sttp-sim)
  foreach(scen tls-flood joined-rank)
    add_test(NAME evidence_e2e_${scen}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/evidence_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                     ${PROJECT_SOURCE_DIR} $<TARGET_FILE:flood_segments>)
    set_tests_properties(evidence_e2e_${scen} PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE)
  endforeach()
endif()
