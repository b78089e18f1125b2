# IPv6 and several ports, VLAN-tagged frames of a mirror port, a bridge that shows
# every frame twice, a VLAN's parent and its VLAN interface both attached (each frame
# seen tagged and untagged), choosing interfaces and promiscuous mode.
if(TARGET sttp-sim)
  foreach(scen ipv6ports vlan bridge vlan_and_parent iface)
    kv_add_e2e(wire_e2e_${scen} GROUP wire TIMEOUT 120
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/wire_e2e.sh ${scen} $<TARGET_FILE:kestrova> $<TARGET_FILE:sttp-sim>
                       ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
