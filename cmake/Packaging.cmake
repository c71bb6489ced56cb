# The Debian packages, built by one `cpack` run with the DEB generator:
# cephfs-probe (the program, its man page, the README, Debian's copyright and
# changelog records) and cephfs-probe-prometheus (the textfile collector, its
# systemd units and the alert rules).

set(CEPHFS_PROBE_MAINTAINER "cephfs-probe developers <cephfs-probe@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cephfs-probe)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# One package per group of components; LICENSE stays out, as Debian keeps
# the licence in the copyright file.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL runtime docs debian prometheus)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross build is packaged for the architecture it was built for.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CEPHFS_PROBE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends come from the binary's own needs, with the versions it was built against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PROBE_PACKAGE_NAME cephfs-probe)
set(CPACK_DEBIAN_PROBE_DESCRIPTION "Report whether libcephfs can create a client handle
cephfs-probe asks libcephfs, the client library of the Ceph distributed
file system, to create a client mount handle for client.admin, and prints
the library's result as a bare number: 0 when the library is installed,
loads and created a handle, otherwise the library's negative error code.
It never mounts anything.")

set(CPACK_DEBIAN_PROMETHEUS_PACKAGE_NAME cephfs-probe-prometheus)
set(CPACK_DEBIAN_PROMETHEUS_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PROMETHEUS_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PROMETHEUS_PACKAGE_DEPENDS
  "cephfs-probe (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_PROMETHEUS_PACKAGE_RECOMMENDS prometheus-node-exporter)
set(CPACK_DEBIAN_PROMETHEUS_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/prometheus/postrm")
set(CPACK_DEBIAN_PROMETHEUS_DESCRIPTION "cephfs-probe's answer in Prometheus through node_exporter
A textfile collector for node_exporter that runs cephfs-probe and writes
whether libcephfs is usable, the number it printed, its exit status and run
time, and the libcephfs2 version, with a systemd service and timer (installed,
not enabled) and alert rules for Prometheus.")

# Reproducible: unless the caller sets SOURCE_DATE_EPOCH, every time stamp in
# the package is that of the latest changelog entry, as Debian's tools do.
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog" trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${trailer}")
execute_process(COMMAND date -u -d "${changelog_date}" +%s
  OUTPUT_VARIABLE CPACK_CEPHFS_PROBE_SOURCE_DATE_EPOCH
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PackagingRun.cmake")

include(CPack)

cpack_add_component_group(probe)
cpack_add_component_group(prometheus)
foreach(component IN ITEMS runtime docs debian)
  cpack_add_component(${component} GROUP probe)
endforeach()
cpack_add_component(prometheus GROUP prometheus)
