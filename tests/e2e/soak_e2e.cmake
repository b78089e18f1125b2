# Soak: mixed traffic with a reconnect every minute. CI runs 2 minutes; the long run
# is the same script by hand: bash tests/e2e/soak_e2e.sh 10 build/release/kestrova
# build/release/sttp-sim . Its figures are its own monitor's (counters, memory,
# threads, descriptors) at a light rate, which a scenario beside it does not change; it
# starts first, so the short scenarios run beside it.
if(TARGET sttp-sim)
  kv_add_e2e(soak_e2e_2min GROUP soak TIMEOUT 400 FIRST
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/soak_e2e.sh 2 $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                     ${PROJECT_SOURCE_DIR})
endif()
