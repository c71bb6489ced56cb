# Included by tests/CMakeLists.txt, which sets up what every test needs: the
# installed programs, the stand-in library and the fixtures.
# ---- Monitoring: the check in the Monitoring Plugins convention ----
# test.sh's rows, as the collector's; every row runs the check.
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
  "Plugin.OneLineWhenASignalComesAtAnyMoment|one-line|native"
  "Plugin.TheCallersInheritanceChangesNothing|inherited|native"
  "Plugin.VerboseNamesTheLibraryAndItsPackage|verbose|native")
cephfs_probe_script_tests(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/test.sh" ENVIRONMENT "CEPHFS_PROBE_CHECK=${installed_check}"
  ARGS "${PROJECT_VERSION}" ROWS ${plugin_checks})
