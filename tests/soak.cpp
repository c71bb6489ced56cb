// Soak: runs the probe against the real library many times, one after another
// and then many at once, and checks every run gives exactly "0", exit 0 and an
// empty stderr. Exits 1 if any run did not.
//   soak PROBE [SEQUENTIAL [PARALLEL [JOBS]]]

#include "run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <ratio>
#include <string>
#include <thread>
#include <vector>

using namespace probe_test;

namespace {

// Result of one run or the sum of many; add merges another tally into this one.
struct Tally {
    long runs = 0;
    long failures = 0;
    double slowest_ms = 0;
    std::string first_failure;

    void add(const Tally &other)
    {
        runs += other.runs;
        failures += other.failures;
        slowest_ms = std::max(slowest_ms, other.slowest_ms);
        // The failure already held wins, so the order of merging decides which one is reported.
        // Between workers that is the order they finish in, not the time of the failures.
        if (first_failure.empty())
            first_failure = other.first_failure;
    }
};

Tally run_once(const std::string &probe)
{
    Options options;
    options.env = clean_env();
    // The time covers the whole of run: spawning, draining the pipes and waiting for the exit.
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = run(target_command(probe), options);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;

    Tally tally;
    tally.runs = 1;
    tally.slowest_ms = took.count();
    if (outcome.out != "0" || !outcome.exited_zero() || !outcome.err.empty()) {
        tally.failures = 1;
        tally.first_failure = "stdout \"" + outcome.out + "\", " + outcome.status_text() +
                              ", stderr \"" + outcome.err + "\"";
    }
    return tally;
}

// Runs `count` probes with `jobs` of them in flight at any time.
Tally soak(const std::string &probe, long count, unsigned jobs)
{
    // Shared ticket counter: each worker draws the next number and stops at the first one not
    // below count. With count 10 and 4 jobs, tickets 0 to 9 are run, each worker then draws one
    // too many, and the counter ends at 14.
    std::atomic<long> next{0};
    Tally total;
    std::mutex total_lock;
    std::vector<std::thread> workers;
    workers.reserve(jobs);
    for (unsigned i = 0; i < jobs; ++i) {
        workers.emplace_back([&] {
            // Each worker sums privately and takes the lock once at the end, so the runs
            // themselves never contend for it.
            Tally mine;
            while (next.fetch_add(1) < count)
                mine.add(run_once(probe));
            const std::lock_guard<std::mutex> hold(total_lock);
            total.add(mine);
        });
    }
    // The workers use this function's locals by reference, so all must be joined before total is
    // read or the function returns.
    for (std::thread &worker : workers)
        worker.join();
    return total;
}

// Gives the fallback when the argument is absent. Anything present must be a whole decimal number
// of at least 1: "", "12x", "0" and "-3" all end the program with status 2.
long count_argument(int argc, char **argv, int index, long fallback)
{
    if (argc <= index)
        return fallback;
    char *end = nullptr;
    const long value = std::strtol(argv[index], &end, 10);
    if (end == argv[index] || *end != '\0' || value < 1) {
        (void)std::fprintf(stderr, "soak: not a count: %s\n", argv[index]);
        std::exit(2);
    }
    return value;
}

void report(const char *what, long jobs, const Tally &tally)
{
    std::printf("%-10s %6ld runs, %3ld at once: %ld failures, slowest run %.1f ms\n", what,
                tally.runs, jobs, tally.failures, tally.slowest_ms);
    if (!tally.first_failure.empty())
        std::printf("           first failure: %s\n", tally.first_failure.c_str());
}

}  // namespace

// Status 2 means bad arguments; 1 means a failed run or an exception caught here.
int main(int argc, char **argv)
{
    if (argc < 2 || argc > 5) {
        (void)std::fprintf(stderr, "usage: soak PROBE [SEQUENTIAL [PARALLEL [JOBS]]]\n");
        return 2;
    }
    const std::string probe = argv[1];
    const long sequential = count_argument(argc, argv, 2, 10000);
    const long parallel = count_argument(argc, argv, 3, 10000);
    const long jobs = count_argument(argc, argv, 4, 64);

    try {
        const Tally one_by_one = soak(probe, sequential, 1);
        report("sequential", 1, one_by_one);
        const Tally at_once = soak(probe, parallel, static_cast<unsigned>(jobs));
        report("parallel", jobs, at_once);

        // Both phases count towards the exit status. If 3 of 20000 runs fail, this prints "19997
        // passed, 3 failed" and returns 1.
        Tally all = one_by_one;
        all.add(at_once);
        std::printf("%ld passed, %ld failed\n", all.runs - all.failures, all.failures);
        return all.failures == 0 ? 0 : 1;
    } catch (const std::exception &error) {
        (void)std::fprintf(stderr, "soak: %s\n", error.what());
        return 1;
    }
}
