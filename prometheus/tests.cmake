# Included by tests/CMakeLists.txt, which sets up what every test needs: the
# installed programs, the stand-in library and the fixtures.
# ---- Monitoring: the textfile collector, node_exporter and the alert rules ----
# Each row: the test's name, then the check in test.sh that it runs.
# "native" rows run the collector, which a cross build cannot run without its
# emulator; the rest check files the collector is no part of.
set(monitoring_checks
  "Textfile.RealLibraryIsUsable|real|native"
  "Textfile.VersionIsAskedOfDpkgOnlyWhenTheLibraryChanged|version-cache|native"
  "Textfile.NegativeResultIsReported|negative|native"
  "Textfile.LoaderFailureShowsInTheExitStatus|loader-fails|native"
  "Textfile.ConcurrentRunsServeOnlyWholeFiles|concurrent|native"
  "Textfile.BadInputWritesNothing|bad-input|native"
  "Textfile.ReadOnlyDirectoryIsRefused|read-only|native"
  "Textfile.OnlyACanonicalIntIsAResult|answers|native"
  "Textfile.SameFileInEveryLocale|locale|native"
  "Textfile.HangingProbeEndsAtTheTimeLimit|hang|native"
  "Textfile.SignalEndsTheProbeAndLeavesNoFile|signals|native"
  "Textfile.MegabytesOfDigitsAreNoNumber|long-answer|native"
  "Textfile.ProbeIgnoringTermEndsAtTheLimitWithItsChildren|stubborn|native"
  "Textfile.SteppedClockGivesTheTrueDuration|clock-step|native"
  "Textfile.KilledRunLeavesOnlyTheFileTheNextReplaces|leftovers|native"
  "Textfile.ChildrenInSessionsOfTheirOwnEndWithTheRun|escapes|native"
  "Textfile.WorksWithItsStandardDescriptorsClosed|closed-fds|native"
  "Textfile.ProbesOwnExit124IsNoTimeOut|own-124|native"
  "Textfile.SymlinkedDirectoryLeavesNothing|symlinked|native"
  "Textfile.FailedWriteKeepsThePreviousFile|write-fails|native"
  "Textfile.FullDiskKeepsThePreviousFile|full-disk|native"
  "Metrics.NamesAndHelpAgreeEverywhere|metric-names|native"
  "Units.VerifyClean|units-verify|any"
  "Units.ServiceExposureIsAtMost2|units-security|any"
  "AlertRules.PassPromtoolCheck|rules-check|any"
  "AlertRules.PassTheirUnitTests|rules-test|any")
foreach(row IN LISTS monitoring_checks)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 check)
  list(GET row 2 where)
  add_test(NAME "${name}"
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/test.sh" "${PROJECT_SOURCE_DIR}"
            "${installed_probe}" "$<TARGET_FILE_DIR:standin>" ${check})
  # node_exporter runs inside the check, which stops it; this bounds the rest.
  # A check that cannot run here exits 77, which ctest reports as skipped.
  set_tests_properties("${name}" PROPERTIES FIXTURES_REQUIRED installed TIMEOUT 120 SKIP_RETURN_CODE 77
    ENVIRONMENT "CEPHFS_PROBE_COLLECTOR=${installed_collector}")
  if(where STREQUAL "native" AND CMAKE_CROSSCOMPILING_EMULATOR)
    set_tests_properties("${name}" PROPERTIES DISABLED TRUE)
  endif()
endforeach()
