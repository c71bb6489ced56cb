# Read by cpack when it runs, before it builds the packages.

# The package's time stamps come from the latest changelog entry unless the
# caller chose SOURCE_DATE_EPOCH.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_CEPHFS_PROBE_SOURCE_DATE_EPOCH}")
endif()

# Each package's description starts with its own synopsis; CPack would put the
# project's summary in front of both.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
