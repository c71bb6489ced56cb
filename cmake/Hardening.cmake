# Debian's hardening for an executable: PIE, full RELRO with immediate
# binding, stack protector and stack-clash protection, fortified libc calls
# and control-flow protection (or branch protection on arm64).

include(CheckPIESupported)
check_pie_supported()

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
  # Fortification needs the optimiser; at -O0 the compiler warns and drops it.
  target_compile_definitions(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  # --as-needed keeps libraries the program never calls out of its start-up.
  target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now LINKER:--as-needed)
endfunction()
