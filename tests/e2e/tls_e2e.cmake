# TLS on the watched port: a TLS 1.2 and a TLS 1.3 connection through a namespace
# that forwards between client and server, so the monitor sees both directions.
add_test(NAME tls_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tls_e2e.sh $<TARGET_FILE:kestrova> ${PROJECT_SOURCE_DIR})
set_tests_properties(tls_e2e PROPERTIES LABELS "e2e" SKIP_RETURN_CODE 77 TIMEOUT 180 RUN_SERIAL TRUE)
