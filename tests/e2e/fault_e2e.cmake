# Fault scenarios: broken and hostile traffic, the interface going away, signals.
add_executable(flood_segments ${CMAKE_CURRENT_LIST_DIR}/flood_segments.cpp)
if(TARGET sttp-sim)
  foreach(scen reset garbage segments huge vethdel burst-term kill9 sigint2 flood)
    add_test(NAME fault_e2e_${scen}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fault_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                     ${PROJECT_SOURCE_DIR} $<TARGET_FILE:flood_segments>)
    set_tests_properties(fault_e2e_${scen} PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 180 RUN_SERIAL TRUE)
  endforeach()
endif()
