# zabbix_7_0(SOURCE OUTPUT VERSION): the Zabbix 6.0 template SOURCE in Zabbix
# 7.0's own form, so that one file is the source of both: template groups,
# a vendor block with the package's VERSION, and each agent item's timeout
# from a macro of its own (7.0's item timeout, which 6.0 does not have).
# Done at configure time, again whenever SOURCE changes; a piece of SOURCE
# this relies on that is no longer there stops the build.
function(zabbix_7_0 source output version)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(READ "${source}" text)
  set(macro "{$CEPHFS.CLIENT.ITEM.TIMEOUT}")
  set(edits
    "\n  version: '6.0'\n" "\n  version: '7.0'\n"
    "\n  groups:\n" "\n  template_groups:\n"
    "\n      groups:\n" "\n      vendor:\n        name: cephfs-probe\n        version: '${version}'\n      groups:\n"
    "\n          key: 'cephfs.client.check[{$CEPHFS.CLIENT.TIMEOUT}]'\n"
    "\n          key: 'cephfs.client.check[{$CEPHFS.CLIENT.TIMEOUT}]'\n          timeout: '${macro}'\n"
    "\n          key: 'cephfs.client.check.verbose[{$CEPHFS.CLIENT.TIMEOUT}]'\n"
    "\n          key: 'cephfs.client.check.verbose[{$CEPHFS.CLIENT.TIMEOUT}]'\n          timeout: '${macro}'\n"
    "keep it below the agent''s Timeout (3 s by default) minus 1."
    "keep it below ${macro} minus 1."
    "\n        - macro: '{$CEPHFS.CLIENT.LIBRARY.INTERVAL}'\n"
    "\n        - macro: '${macro}'\n          value: 3s\n          description: 'How long the server, or agent 2, waits for the check: at least {$CEPHFS.CLIENT.TIMEOUT} and 2 s more.'\n        - macro: '{$CEPHFS.CLIENT.LIBRARY.INTERVAL}'\n")
  list(LENGTH edits count)
  math(EXPR last "${count} - 1")
  foreach(at RANGE 0 ${last} 2)
    math(EXPR with "${at} + 1")
    list(GET edits ${at} before)
    list(GET edits ${with} after)
    string(FIND "${text}" "${before}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${source} no longer holds what its 7.0 form replaces: ${before}")
    endif()
    string(REPLACE "${before}" "${after}" text "${text}")
  endforeach()
  file(WRITE "${output}" "${text}")
endfunction()
