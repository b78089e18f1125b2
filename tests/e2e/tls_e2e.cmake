# TLS on the watched port: a TLS 1.2 and a TLS 1.3 connection through a namespace
# that forwards between client and server, so the monitor sees both directions.
kv_add_e2e(tls_e2e GROUP tls TIMEOUT 180 COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tls_e2e.sh $<TARGET_FILE:kestrova> ${PROJECT_SOURCE_DIR})
