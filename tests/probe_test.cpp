// What a caller of cephfs-probe sees: stdout, stderr and exit status, from the
// installed binary, against the real libcephfs and against the stand-in.

#include "run.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <exception>
#include <string>
#include <vector>

using namespace probe_test;

namespace {

const std::string kProbe = CEPHFS_PROBE_PATH;

// The one call the probe must make, as the stand-in records it.
const std::string kOneCall = "ceph_create id=\"client.admin\" handle=writable\n";

// The stand-in libcephfs.so.2, found first through LD_LIBRARY_PATH.
class Standin {
public:
    Options with_result(const std::string &result) const
    {
        Options options;
        options.env = clean_env();
        options.env.push_back("LD_LIBRARY_PATH=" CEPHFS_STANDIN_DIR);
        options.env.push_back("CEPHFS_STANDIN_RESULT=" + result);
        options.env.push_back("CEPHFS_STANDIN_LOG=" + calls_file());
        return options;
    }

    // Every ceph_create call the probe made, one line each.
    std::string calls() const
    {
        try {
            return read_file(calls_file());
        } catch (const std::exception &) {
            return "";  // never called
        }
    }

private:
    std::string calls_file() const { return dir_.file("calls"); }
    ScratchDir dir_;
};

// Names each instantiated case after its row.
struct ByName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row> &row) const
    {
        return row.param.name;
    }
};

void expect_clean_exit(const Outcome &outcome)
{
    EXPECT_TRUE(outcome.exited_zero()) << outcome.status_text();
    EXPECT_EQ(outcome.err, "");
}

}  // namespace

// ---- Against the real library -------------------------------------------

TEST(RealLibrary, CreatesTheHandleAndPrintsABareZero)
{
    Options options;
    options.env = clean_env();
    const Outcome outcome = run(target_command(kProbe), options);
    EXPECT_EQ(outcome.out, "0");
    expect_clean_exit(outcome);
}

// ---- Results the real library never gives --------------------------------

struct ResultCase {
    const char *name;
    std::string request;  // what the stand-in is asked to do: a number, or what to throw
    const char *printed;
};

class StandinResult : public testing::TestWithParam<ResultCase> {};

TEST_P(StandinResult, IsPrintedExactlyAndTheExitStatusStaysZero)
{
    const ResultCase &c = GetParam();
    const Standin standin;
    const Outcome outcome = run(target_command(kProbe), standin.with_result(c.request));
    EXPECT_EQ(outcome.out, c.printed);
    expect_clean_exit(outcome);
    EXPECT_EQ(standin.calls(), kOneCall);
}

INSTANTIATE_TEST_SUITE_P(
    Results, StandinResult,
    testing::Values(ResultCase{"Zero", "0", "0"},
                    ResultCase{"Positive", "7", "7"},
                    ResultCase{"EPERM", std::to_string(-EPERM), "-1"},
                    ResultCase{"ENOENT", std::to_string(-ENOENT), "-2"},
                    ResultCase{"ENOMEM", std::to_string(-ENOMEM), "-12"},
                    ResultCase{"EINVAL", std::to_string(-EINVAL), "-22"},
                    ResultCase{"ENOTCONN", std::to_string(-ENOTCONN), "-107"},
                    ResultCase{"IntMin", std::to_string(INT_MIN), "-2147483648"},
                    ResultCase{"IntMax", std::to_string(INT_MAX), "2147483647"},
                    // Out of memory inside the library is its ENOMEM.
                    ResultCase{"BadAlloc", "bad_alloc", "-12"}),
    ByName());

// Any other exception means the library itself is broken; no number would be
// honest, so the process ends the way an uncaught exception ends it.
TEST(Standin, OtherExceptionsAreNotTurnedIntoANumber)
{
    const Standin standin;
    const Outcome outcome = run(target_command(kProbe), standin.with_result("runtime_error"));
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status_text(), "signal " + std::to_string(SIGABRT));
    EXPECT_EQ(standin.calls(), kOneCall);
}

// Without this, every stand-in case could pass against the system library.
TEST(Standin, AnswersInPlaceOfTheRealLibrary)
{
    const Standin standin;
    const Outcome outcome = run(target_command(kProbe), standin.with_result("271828"));
    EXPECT_EQ(outcome.out, "271828");
    EXPECT_EQ(standin.calls(), kOneCall);
}

// ---- Arguments are ignored -----------------------------------------------

struct ArgumentsCase {
    const char *name;
    std::vector<std::string> args;
};

class Arguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(Arguments, ChangeNeitherTheCallNorTheOutput)
{
    const Standin standin;
    std::vector<std::string> argv = target_command(kProbe);
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const Outcome outcome = run(argv, standin.with_result("-2"));
    EXPECT_EQ(outcome.out, "-2");
    expect_clean_exit(outcome);
    EXPECT_EQ(standin.calls(), kOneCall);
}

namespace {

std::vector<std::string> many_arguments()
{
    std::vector<std::string> args;
    args.reserve(1000);
    for (int i = 0; i < 1000; ++i)
        args.push_back("client." + std::to_string(i));
    return args;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Arguments, Arguments,
    testing::Values(ArgumentsCase{"None", {}},
                    ArgumentsCase{"Many", many_arguments()},
                    ArgumentsCase{"Empty", {"", ""}},
                    ArgumentsCase{"NotUtf8", {"\xff\xfe", "caf\xe9"}},
                    ArgumentsCase{"LookLikeOptions", {"--help", "-h", "--version", "--id=bob", "-"}}),
                         ByName());

// ---- Where standard output goes ------------------------------------------

struct OutputCase {
    const char *name;
    Sink where;
    const char *arrives;  // what reaches the reader; null where nothing can
    std::vector<std::string> limits;
};

class Output : public testing::TestWithParam<OutputCase> {};

TEST_P(Output, ArrivesWithoutANewlineOrFailsQuietly)
{
    const OutputCase &c = GetParam();
    const ScratchDir dir;
    Options options;
    options.env = clean_env();
    options.out = c.where;
    options.out_file = dir.file("stdout");
    options.limits = c.limits;
    const Outcome outcome = run(target_command(kProbe), options);
    if (c.arrives != nullptr) {
        EXPECT_EQ(outcome.out, c.arrives);
    }
    expect_clean_exit(outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Output, Output,
    testing::Values(OutputCase{"Pipe", Sink::pipe, "0", {}},
                    OutputCase{"File", Sink::file, "0", {}},
                    OutputCase{"FullDevice", Sink::dev_full, nullptr, {}},
                    OutputCase{"Closed", Sink::closed, nullptr, {}},
                    // Without care these two end in SIGPIPE and SIGXFSZ.
                    OutputCase{"ReaderGone", Sink::reader_gone, nullptr, {}},
                    OutputCase{"FileOverSizeLimit", Sink::file, "", {"--fsize=0"}}),
    ByName());
