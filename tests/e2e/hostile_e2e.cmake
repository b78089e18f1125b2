# Hostile traffic beside a real TSSC connection, and a dead peer: the bounds that keep
# a third party from blinding the monitor. Memory growth is measured, and the script
# waits for every other monitor on the machine to end: alone.
add_executable(hostile_segments ${CMAKE_CURRENT_LIST_DIR}/hostile_segments.cpp)
set_property(GLOBAL APPEND PROPERTY KV_E2E_TESTS hostile_segments)
if(TARGET sttp-sim)
  foreach(scen header datapackets forge kill9)
    kv_add_e2e(hostile_e2e_${scen} GROUP hostile TIMEOUT 120 ALONE
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/hostile_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR} $<TARGET_FILE:hostile_segments>)
  endforeach()
endif()
