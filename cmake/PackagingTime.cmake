# Read by cpack at packaging time: the package's time stamps come from the
# latest changelog entry unless the caller chose SOURCE_DATE_EPOCH.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_CEPHFS_PROBE_SOURCE_DATE_EPOCH}")
endif()
