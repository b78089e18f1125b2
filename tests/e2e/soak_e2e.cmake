# Soak: mixed traffic with a reconnect every minute. CI runs 2 minutes; the long run
# is the same script by hand: bash tests/e2e/soak_e2e.sh 10 build/release/kestrova
# build/release/sttp-sim .
if(TARGET sttp-sim)
  add_test(NAME soak_e2e_2min
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/soak_e2e.sh 2 $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                   ${PROJECT_SOURCE_DIR})
  set_tests_properties(soak_e2e_2min PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 400 RUN_SERIAL TRUE)
endif()
