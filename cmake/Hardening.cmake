# Debian's hardening for an executable: PIE, full RELRO with immediate
# binding, stack protector and stack-clash protection, fortified libc calls
# and control-flow protection (or branch protection on arm64).

include(CheckPIESupported)
check_pie_supported()

# The compiler flags of this build, as a single-configuration generator uses them.
function(cephfs_probe_cxx_flags result)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(${result} "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}" PARENT_SCOPE)
endfunction()

# True when those flags optimise: their last -O is not -O0 (none means -O0).
function(cephfs_probe_optimises result)
  cephfs_probe_cxx_flags(flags)
  string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${flags}")
  set(${result} OFF PARENT_SCOPE)
  if(levels)
    list(GET levels -1 last)
    string(STRIP "${last}" last)
    if(NOT last STREQUAL "-O0")
      set(${result} ON PARENT_SCOPE)
    endif()
  endif()
endfunction()

function(cephfs_probe_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE -fstack-protector-strong -fstack-clash-protection)
  # Control-flow marking is each architecture's own: CET on x86-64, BTI and
  # pointer authentication on arm64.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    target_compile_options(${target} PRIVATE -mbranch-protection=standard)
  else()
    target_compile_options(${target} PRIVATE -fcf-protection)
  endif()
  # Fortification needs the optimiser; at -O0 (a Debug build, or Debian's
  # noopt) the C library warns and drops it. The last -O in force decides.
  cephfs_probe_optimises(optimises)
  if(optimises)
    target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
  endif()
  # --as-needed keeps libraries the program never calls out of its start-up.
  target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now LINKER:--as-needed)
endfunction()
