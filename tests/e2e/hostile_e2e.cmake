# Hostile traffic beside a real TSSC connection, and a dead peer: the bounds that keep
# a third party from blinding the monitor.
add_executable(hostile_segments ${CMAKE_CURRENT_LIST_DIR}/hostile_segments.cpp)
set_property(GLOBAL APPEND PROPERTY KV_E2E_TESTS hostile_segments)
if(TARGET sttp-sim)
  foreach(scen header datapackets forge kill9)
    add_test(NAME hostile_e2e_${scen}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/hostile_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                     ${PROJECT_SOURCE_DIR} $<TARGET_FILE:hostile_segments>)
    set_tests_properties(hostile_e2e_${scen} PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE)
  endforeach()
endif()
