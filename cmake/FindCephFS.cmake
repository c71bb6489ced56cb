#[=======================================================================[.rst:
FindCephFS
----------

Find libcephfs, the client library of the Ceph distributed file system.

Imported Targets
^^^^^^^^^^^^^^^^

``CephFS::CephFS``
  The library, if found.  It carries the include directory and the
  ``_FILE_OFFSET_BITS=64`` definition that ``<cephfs/libcephfs.h>``
  refuses to compile without, so consumers only link the target.

Result Variables
^^^^^^^^^^^^^^^^

``CephFS_FOUND``
  True if the header and the library were found.
``CephFS_INCLUDE_DIRS``
  Where to find ``cephfs/libcephfs.h``.
``CephFS_LIBRARIES``
  The library to link against.
``CephFS_VERSION``
  The library interface version from the header, as ``major.minor.extra``.

Cache Variables
^^^^^^^^^^^^^^^

``CephFS_INCLUDE_DIR``
  The directory containing ``cephfs/libcephfs.h``.
``CephFS_LIBRARY``
  The path to the library.

Example
^^^^^^^

.. code-block:: cmake

  find_package(CephFS REQUIRED)
  target_link_libraries(main PRIVATE CephFS::CephFS)
#]=======================================================================]

find_path(CephFS_INCLUDE_DIR NAMES cephfs/libcephfs.h)
mark_as_advanced(CephFS_INCLUDE_DIR)

find_library(CephFS_LIBRARY NAMES cephfs)
mark_as_advanced(CephFS_LIBRARY)

if(CephFS_INCLUDE_DIR AND EXISTS "${CephFS_INCLUDE_DIR}/cephfs/libcephfs.h")
  file(STRINGS "${CephFS_INCLUDE_DIR}/cephfs/libcephfs.h" _CephFS_version_lines
       REGEX "^#define LIBCEPHFS_VER_(MAJOR|MINOR|EXTRA)[ \t]+[0-9]+")
  foreach(_CephFS_part IN ITEMS MAJOR MINOR EXTRA)
    string(REGEX REPLACE ".*#define LIBCEPHFS_VER_${_CephFS_part}[ \t]+([0-9]+).*" "\\1"
           _CephFS_${_CephFS_part} "${_CephFS_version_lines}")
  endforeach()
  set(CephFS_VERSION "${_CephFS_MAJOR}.${_CephFS_MINOR}.${_CephFS_EXTRA}")
  unset(_CephFS_version_lines)
  unset(_CephFS_part)
  unset(_CephFS_MAJOR)
  unset(_CephFS_MINOR)
  unset(_CephFS_EXTRA)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(CephFS
  REQUIRED_VARS CephFS_LIBRARY CephFS_INCLUDE_DIR
  VERSION_VAR CephFS_VERSION
  REASON_FAILURE_MESSAGE
    "libcephfs was not found. On Debian, install it with: apt-get install libcephfs-dev")

if(CephFS_FOUND)
  set(CephFS_INCLUDE_DIRS "${CephFS_INCLUDE_DIR}")
  set(CephFS_LIBRARIES "${CephFS_LIBRARY}")

  if(NOT TARGET CephFS::CephFS)
    add_library(CephFS::CephFS UNKNOWN IMPORTED)
    set_target_properties(CephFS::CephFS PROPERTIES
      IMPORTED_LOCATION "${CephFS_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${CephFS_INCLUDE_DIR}"
      # The header stops with #error unless glibc uses 64-bit file offsets.
      INTERFACE_COMPILE_DEFINITIONS "_FILE_OFFSET_BITS=64")
  endif()
endif()
