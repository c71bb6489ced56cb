// The real libcephfs under conditions a caller sets: an address-space limit,
// and the settings the library reads from the environment. The probe reads
// none of them and passes the environment on untouched.

#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <iostream>
#include <map>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

using namespace probe_test;

namespace {

const std::string kProbe = CEPHFS_PROBE_PATH;
const std::string kFloor = CEPHFS_FLOOR_PATH;

Outcome run_limited(const std::string &program, long as_kib)
{
    Options options;
    options.env = clean_env();
    options.limits = {"--as=" + std::to_string(as_kib * 1024)};
    return run(target_command(program), options);
}

// Below this many KiB of address space not even a program that only binds the
// library starts: the loader or the libraries' own start-up fails before main.
long floor_start_kib()
{
    long fails = 16L * 1024;
    long starts = 4L * 1024 * 1024;
    if (!run_limited(kFloor, starts).exited_zero())
        throw std::runtime_error("the load floor does not start even with 4 GiB");
    while (starts - fails > 1) {
        const long middle = fails + (starts - fails) / 2;
        (run_limited(kFloor, middle).exited_zero() ? starts : fails) = middle;
    }
    return starts;
}

struct Settings {
    const char *name;
    std::vector<std::string> env;  // added to the clean environment
};

class OrdinarySettings : public testing::TestWithParam<Settings> {};

}  // namespace

// From where the floor starts up to where the library has room for its
// context, every run must still be a number and exit 0: the library's
// std::bad_alloc is its ENOMEM.
TEST(RealLibrary, RunningOutOfMemoryPrintsENOMEM)
{
    if (emulated())
        GTEST_SKIP() << "an address-space limit binds the emulator too, which reserves the "
                        "guest's address space itself, so the limit says nothing of the probe";
    const long start = floor_start_kib();
    std::cout << "load floor starts at --as " << start << " KiB\n";
    constexpr long kStep = 512;
    constexpr int kMostSteps = 128;  // 64 MiB past the floor: far beyond the library's need
    int enomem_runs = 0;
    bool printed_zero = false;
    // At the floor's very edge a page more or less (the probe's own, a longer
    // path on the stack) decides whether the libraries' start-up, before main,
    // still fits; that edge is the loader's. The probe's promise starts a step above.
    for (int i = 1; i <= kMostSteps && !printed_zero; ++i) {
        const long limit = start + i * kStep;
        const Outcome outcome = run_limited(kProbe, limit);
        std::cout << "  --as " << limit << " KiB: stdout \"" << outcome.out << "\", "
                  << outcome.status_text() << "\n";
        EXPECT_TRUE(outcome.exited_zero()) << limit << " KiB: " << outcome.status_text() << ", "
                                           << outcome.err;
        EXPECT_TRUE(outcome.out == "0" || outcome.out == "-12") << limit << " KiB: " << outcome.out;
        EXPECT_EQ(outcome.err, "") << limit << " KiB";
        enomem_runs += outcome.out == "-12" ? 1 : 0;
        printed_zero = outcome.out == "0";
    }
    EXPECT_TRUE(printed_zero) << "never printed 0 within " << kMostSteps * kStep << " KiB of the floor";
    EXPECT_GE(enomem_runs, 1) << "no limit left the library short of memory";
}

// One allocation inside ceph_create fails, each in turn: the library throws
// std::bad_alloc for most and the probe prints -12, but some failures the
// library cannot survive, and it aborts itself. What the probe owes is never a
// wrong number: every run prints 0 or -12 and exits 0, or ends by SIGABRT
// with nothing on stdout.
TEST(RealLibrary, EachFailedAllocationInsideTheLibraryGivesENOMEMOrTheLibrarysAbort)
{
    if (emulated())
        GTEST_SKIP() << "thousands of runs under the emulator take far longer than the suite's budget";
    const ScratchDir dir;
    // The probe walks every allocation itself (see failing_alloc.cpp): one
    // run, a child for each failure, as many at once as there are cores.
    Options options;
    options.env = clean_env();
    options.env.push_back("LD_PRELOAD=" CEPHFS_FAILING_ALLOC_NAME);
    options.env.push_back("LD_LIBRARY_PATH=" CEPHFS_PRELOAD_DIR);
    options.env.push_back("CEPHFS_FAIL_EACH=" + dir.path());
    options.env.push_back("CEPHFS_FAIL_JOBS=" + std::to_string(std::max(2U, std::thread::hardware_concurrency())));
    const Outcome walked = run(target_command(kProbe), options);
    ASSERT_TRUE(walked.exited_zero()) << walked.status_text() << ": " << walked.err;
    ASSERT_EQ(walked.out, "0") << walked.err;
    ASSERT_EQ(read_file(dir.file("0.status")), "0") << "the run that fails nothing: " << read_file(dir.file("0.err"));
    ASSERT_EQ(read_file(dir.file("0.out")), "0") << read_file(dir.file("0.err"));
    const long allocations = std::stol(read_file(dir.file("count")));
    ASSERT_GT(allocations, 0) << "the preload saw no allocation inside ceph_create";

    std::vector<Outcome> outcomes(static_cast<std::size_t>(allocations));
    for (long at = 1; at <= allocations; ++at) {
        Outcome &o = outcomes[static_cast<std::size_t>(at - 1)];
        const std::string name = dir.file(std::to_string(at));
        o.out = read_file(name + ".out");
        o.err = read_file(name + ".err");
        o.wait_status = std::stoi(read_file(name + ".status"));
    }

    std::map<std::string, long> tally;
    for (long at = 1; at <= allocations; ++at) {
        const Outcome &o = outcomes[static_cast<std::size_t>(at - 1)];
        std::string kind;
        if (o.exited_zero() && (o.out == "0" || o.out == "-12")) {
            kind = "printed " + o.out;
        } else if (o.status_text() == "signal " + std::to_string(SIGABRT) && o.out.empty()) {
            kind = o.err.find("ceph_assert") != std::string::npos        ? "aborted: ceph_assert"
                   : o.err.find("Fatal glibc error") != std::string::npos ? "aborted: glibc"
                   : o.err.find("terminate called") != std::string::npos  ? "aborted: terminate"
                                                                          : "aborted: other";
        } else {
            ADD_FAILURE() << "allocation " << at << ": " << o.status_text() << ", stdout \""
                          << o.out << "\", stderr " << o.err;
            kind = "wrong";
        }
        ++tally[kind];
    }
    std::cout << allocations << " allocations inside ceph_create, each failed once:\n";
    for (const auto &[kind, count] : tally)
        std::cout << "  " << kind << ": " << count << "\n";
    EXPECT_GT(tally["printed -12"], 0) << "no failure reached the probe as ENOMEM";
}

// libcephfs takes the id as what follows "client.", so the probe's
// "client.admin" names the handle client.client.admin. The probe passes it as
// it is; this pins what the library makes of it, which the docs state.
TEST(RealLibrary, NamesTheHandleClientDotTheProbesId)
{
    const ScratchDir dir;
    Options options;
    options.env = clean_env();
    options.env.emplace_back("LD_PRELOAD=" CEPHFS_HANDLE_NAME_NAME);
    options.env.emplace_back("LD_LIBRARY_PATH=" CEPHFS_PRELOAD_DIR);
    options.env.push_back("CEPHFS_HANDLE_NAME=" + dir.file("name"));
    const Outcome outcome = run(target_command(kProbe), options);
    ASSERT_EQ(outcome.out, "0") << outcome.status_text() << ": " << outcome.err;
    const std::string name = read_file(dir.file("name"));
    std::cout << "ceph_create(&cmount, \"client.admin\") named the handle " << name << "\n";
    EXPECT_EQ(name, "client.client.admin");
}

// The library parses CEPH_ARGS while it builds the handle, and on an option
// that lacks its value it ends the process itself, before the probe can print.
// Pinned so that a change in the library shows up here and in the docs.
TEST(RealLibrary, MalformedCephArgsEndsTheProcessInTheLibrary)
{
    Options options;
    options.env = clean_env();
    options.env.emplace_back("CEPH_ARGS=--keyring");
    const Outcome outcome = run(target_command(kProbe), options);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status_text(), "exit 1");
    EXPECT_NE(outcome.err.find("Option --keyring requires an argument."), std::string::npos)
        << outcome.err;
}

// The library warns on stderr while it builds the handle, for settings it
// accepts but cannot parse. Where stderr leads nowhere, that warning must fail
// quietly like any other write, and the number still arrive.
struct StderrCase {
    const char *name;
    Sink where;
    std::vector<std::string> limits;
};

class LibraryWarning : public testing::TestWithParam<StderrCase> {};

TEST_P(LibraryWarning, FailsQuietlyWhereStderrLeadsNowhere)
{
    const StderrCase &c = GetParam();
    const ScratchDir dir;
    Options options;
    options.env = clean_env();
    options.env.emplace_back("CEPH_ARGS=--debug_client=abc");
    options.err = c.where;
    options.err_file = dir.file("stderr");
    options.limits = c.limits;
    const Outcome outcome = run(target_command(kProbe), options);
    EXPECT_EQ(outcome.out, "0");
    EXPECT_TRUE(outcome.exited_zero()) << outcome.status_text();
    if (c.where == Sink::pipe) {
        // Proves the library does write there, so the other rows mean something.
        EXPECT_NE(outcome.err.find("parse error setting 'debug_client' to 'abc'"), std::string::npos)
            << outcome.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    RealLibrary, LibraryWarning,
    testing::Values(StderrCase{"OnAPipe", Sink::pipe, {}},
                    // Without care these two end in SIGPIPE and SIGXFSZ inside ceph_create.
                    StderrCase{"ReaderGone", Sink::reader_gone, {}},
                    StderrCase{"FileOverSizeLimit", Sink::file, {"--fsize=0"}},
                    StderrCase{"FullDevice", Sink::dev_full, {}},
                    StderrCase{"Closed", Sink::closed, {}}),
    [](const testing::TestParamInfo<StderrCase> &row) { return std::string(row.param.name); });

namespace {

// A locale no root generates is made for the case, as a user's would be
// installed: without it the probe would run in the C locale and test nothing.
std::string made_locale(const std::string &name)
{
    static std::map<std::string, std::string> made;
    static const ScratchDir locales;
    if (const auto found = made.find(name); found != made.end()) {
        return found->second;
    }
    Options options;
    options.env = clean_env();
    // localedef exits 1 for a warning too: the locale made is the verdict.
    (void)run({"/usr/bin/localedef", "-i", name.substr(0, name.find('.')), "-f", "UTF-8", locales.file(name)}, options);
    std::error_code ignored;
    made[name] = std::filesystem::exists(locales.file(name) + "/LC_CTYPE", ignored) ? locales.path() : std::string();
    return made[name];
}

}  // namespace

TEST_P(OrdinarySettings, StillCreateTheHandle)
{
    Options options;
    options.env = clean_env();
    options.env.insert(options.env.end(), GetParam().env.begin(), GetParam().env.end());
    for (const std::string &variable : GetParam().env) {
        if (variable.rfind("LC_ALL=", 0) == 0 && variable != "LC_ALL=C.UTF-8") {
            const std::string locpath = made_locale(variable.substr(7));
            if (locpath.empty()) {
                GTEST_SKIP() << "localedef could not make " << variable.substr(7) << " here";
            }
            options.env.push_back("LOCPATH=" + locpath);
        }
    }
    const Outcome outcome = run(target_command(kProbe), options);
    EXPECT_EQ(outcome.out, "0");
    EXPECT_TRUE(outcome.exited_zero()) << outcome.status_text() << ": " << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    RealLibrary, OrdinarySettings,
    testing::Values(
        Settings{"NoHome", {}},
        Settings{"HomeNowhere", {"HOME=/nonexistent"}},
        Settings{"ValidCephArgs", {"CEPH_ARGS=--debug_client=0 --log_to_stderr=false"}},
        Settings{"ConfNowhere", {"CEPH_CONF=/nonexistent/ceph.conf"}},
        Settings{"KeyringNowhere", {"CEPH_KEYRING=/nonexistent/keyring"}},
        Settings{"TurkishLocale", {"LC_ALL=tr_TR.UTF-8", "LANG=tr_TR.UTF-8"}},
        Settings{"UnicodeLocale", {"LC_ALL=C.UTF-8"}}),
    [](const testing::TestParamInfo<Settings> &row) { return std::string(row.param.name); });
