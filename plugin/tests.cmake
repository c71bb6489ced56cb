# Included by tests/CMakeLists.txt, which sets up what every test needs: the
# installed programs, the stand-in library and the fixtures.
# ---- Monitoring: the check in the Monitoring Plugins convention ----
# Each row as above; every row runs the check.
set(plugin_checks
  "Plugin.RealProbeGivesEachState|real|native"
  "Plugin.AnswersMapToStates|answers|native"
  "Plugin.TimeRangesGiveWarningAndCritical|ranges|native"
  "Plugin.OwnFaultsAreUnknown|options|native"
  "Plugin.SameLineInEveryLocale|locale|native"
  "Plugin.RunsFromAnyPathAndManyAtOnce|paths|native"
  "Plugin.SignalEndsTheProbeWithOneUnknownLine|signals|native"
  "Plugin.ReaderGoneKeepsTheState|reader-gone|native"
  "Plugin.NeedsNoFileToWrite|limits|native"
  "Plugin.FullDiskChangesNothing|full-disk|native"
  "Plugin.RangesAgreeWithNagiospluginOrSayWhy|range-oracle|native"
  "Plugin.OneLineWhenASignalComesAtAnyMoment|one-line|native")
foreach(row IN LISTS plugin_checks)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 check)
  list(GET row 2 where)
  add_test(NAME "${name}"
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/test.sh" "${PROJECT_SOURCE_DIR}"
            "${installed_probe}" "$<TARGET_FILE_DIR:standin>" "${PROJECT_VERSION}" ${check})
  set_tests_properties("${name}" PROPERTIES FIXTURES_REQUIRED installed TIMEOUT 120 SKIP_RETURN_CODE 77
    ENVIRONMENT "CEPHFS_PROBE_CHECK=${installed_check}")
  if(where STREQUAL "native" AND CMAKE_CROSSCOMPILING_EMULATOR)
    set_tests_properties("${name}" PROPERTIES DISABLED TRUE)
  endif()
endforeach()
