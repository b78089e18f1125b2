# A subscriber's UDP data channel with the real monitor on the subscriber's host:
# fragmented datagrams, compact data packets read with the TCP session's base times.
if(TARGET sttp-sim)
  kv_add_e2e(udp_e2e GROUP udp TIMEOUT 120
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/udp_e2e.sh $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                     ${PROJECT_SOURCE_DIR})
  # The same channel with its data packets encrypted and the keys on TCP.
  kv_add_e2e(udp_cipher_e2e GROUP udp TIMEOUT 120
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/udp_e2e.sh $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                     ${PROJECT_SOURCE_DIR} cipher)
endif()
