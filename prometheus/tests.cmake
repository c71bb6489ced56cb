# Included by tests/CMakeLists.txt, which sets up what every test needs: the
# installed programs, the stand-in library and the fixtures.
# ---- Monitoring: the textfile collector, node_exporter and the alert rules ----
# test.sh's rows: the test's name, the check it runs, and where it can run.
set(monitoring_checks
  "Textfile.RealLibraryIsUsable|real|native"
  "Textfile.LibraryIsAskedAgainOnlyWhenTheLoadersChoiceChanged|library-cache|native"
  "Textfile.OddLibraryPathIsEscaped|odd-library-path|native"
  "Textfile.NegativeResultIsReported|negative|native"
  "Textfile.LoaderFailureShowsInTheExitStatus|loader-fails|native"
  "Textfile.AFailedLookUpIsAskedAgain|lookup-fails|native"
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
  "AlertRules.PassTheirUnitTests|rules-test|any"
  "AlertRules.DocumentationPointsAtTheirSection|rules-docs|any")
cephfs_probe_script_tests(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/test.sh" ENVIRONMENT "CEPHFS_PROBE_COLLECTOR=${installed_collector}"
  ROWS ${monitoring_checks})
