// check_cephfs_client: a check in the Monitoring Plugins convention (Nagios,
// Icinga 2, Naemon, Checkmk, Zabbix, ...): runs cephfs-probe once and says
// whether libcephfs can create a client handle.
//
//   check_cephfs_client [-p PROBE] [-t SECONDS[:STATE]] [-w RANGE] [-c RANGE] [-v] | -h | -V
//
// One line on stdout (with -v, then the library's path and package as long
// output), then the exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.

#include "runner.hpp"
#include "text.hpp"

#include <getopt.h>  // IWYU pragma: keep (getopt_long and its struct option live in a bits/ header)
#include <string.h>  // sigabbrev_np, strerrorname_np: GNU, not in <cstring>'s std
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#ifndef CEPHFS_PROBE_VERSION
#error "CEPHFS_PROBE_VERSION: the version -V prints"
#endif

namespace {

using runner::Text;

constexpr std::int64_t second = 1000000000;

// Any text from outside (a path, a range, the loader's message) as the line
// may hold it: printable characters only, UTF-8 kept whole, and no bar, which
// would start the performance data. Anything else becomes "?".
Text safe(std::string_view text)
{
    Text out;
    for (std::size_t i = 0; i < text.size();) {
        bool shown = false;
        const std::size_t length = runner::character_at(text, i, shown);
        out += !shown || text[i] == '|' ? std::string_view("?") : runner::part(text, i, length);
        i += length;
    }
    return out;
}

// Characters, not bytes: what safe() gave is whole UTF-8.
std::size_t characters(std::string_view text)
{
    std::size_t n = 0;
    for (const char c : text) {
        n += (static_cast<unsigned char>(c) & 0xc0U) != 0x80U ? 1 : 0;
    }
    return n;
}
std::string_view first_characters(std::string_view text, std::size_t count)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0U) != 0x80U && n++ == count) {
            return runner::part(text, 0, i);
        }
    }
    return text;
}

// With -v, the lines after the first: Nagios, Icinga 2 and Zabbix show them
// as the long output.
Text details;

// The only output: one line of at most 80 characters, then the performance
// data, and the details, written at once, and the state's exit status. A
// signal that came first is the line instead, and ends the check after it.
[[noreturn]] void answer(const char *state, std::string_view text, std::string_view perf = {})
{
    const int signal = runner::caught();
    Text line = Text("CEPHFS CLIENT ") + state + " - " + text;
    int code = std::strcmp(state, "OK") == 0 ? 0 : std::strcmp(state, "WARNING") == 0 ? 1 : std::strcmp(state, "CRITICAL") == 0 ? 2 : 3;
    if (signal != 0) {
        line = Text("CEPHFS CLIENT UNKNOWN - the check was ended by a signal (");
        line.number(128 + signal) += ")";
        perf = {};
        code = 3;
    }
    // A space at the end would be shown before the bar, or as the text's last.
    while (line.size() > 0 && line.view().back() == ' ') {
        line.truncate(line.size() - 1);
    }
    if (characters(line) > 80) {
        line.truncate(first_characters(line, 77).size());
        line += "...";
    }
    // The bar with no space before it, as the Monitoring Plugins' own checks
    // print it: a daemon that cuts the line there (Icinga 2) then shows the
    // text with no trailing space.
    if (!perf.empty()) {
        line += "|";
        line += perf;
    }
    line += '\n';
    if (signal == 0) {
        line += details;
    }
    // A reader that has gone does not change the state.
    (void)runner::write_all(1, line);
    if (signal != 0) {
        runner::end_by(signal);
    }
    std::exit(code);
}
// The check's own faults are UNKNOWN: they say nothing of the library.
[[noreturn]] void fail(std::string_view text)
{
    answer("UNKNOWN", text);
}

[[noreturn]] void help(const char *probe, const char *seconds)
{
    std::printf("check_cephfs_client %s\n"
                "Runs cephfs-probe, which asks libcephfs to create a client handle, and reports\n"
                "whether it could.\n"
                "\n"
                "Usage: check_cephfs_client [-p PROBE] [-t SECONDS[:STATE]] [-w RANGE] [-c RANGE]\n"
                "                           [-v]\n"
                "       check_cephfs_client -h | -V\n"
                "\n"
                "Options:\n"
                " -p, --probe=PROBE      the probe to run, a path (%s)\n"
                " -t, --timeout=SECONDS[:STATE]\n"
                "                        end the probe after SECONDS (TERM, then KILL a second\n"
                "                        later) and report STATE: ok, warning, critical or\n"
                "                        unknown, or its number, 0 to 3 (%s:critical)\n"
                " -w, --warning=RANGE    WARNING when the run's time in seconds is outside RANGE\n"
                " -c, --critical=RANGE   CRITICAL when the run's time in seconds is outside RANGE\n"
                " -v, --verbose          then, on lines of their own, the libcephfs.so.2 the\n"
                "                        loader gives the probe and the package that owns it\n"
                " -h, --help             this text\n"
                " -V, --version          the version\n"
                "\n"
                "RANGE is as in the Monitoring Plugins guidelines: 10 (outside 0 to 10), 10:\n"
                "(below 10), ~:10 (above 10), 10:20 (outside 10 to 20), @10:20 (inside 10 to\n"
                "20); no range is set by default.\n"
                "\n"
                "States: OK when cephfs-probe printed 0; CRITICAL when libcephfs refused (its\n"
                "error code and name), the library could not be loaded, the probe was killed,\n"
                "ended, or a time range says so; WARNING when a time range says so; UNKNOWN\n"
                "for the check's own faults (bad options, no probe to run). A probe that ran\n"
                "out of time gives -t's STATE. The performance data's time has the limit for\n"
                "its maximum.\n"
                "-h and -V exit 3, as the Monitoring Plugins' own do.\n",
                CEPHFS_PROBE_VERSION, probe, seconds);
    (void)std::fflush(stdout);
    std::exit(3);
}


// The state a time-out gives, as the Monitoring Plugins read -t SECONDS:STATE:
// a state's name in any case, or its number. Compared as ASCII, which no
// locale's case rules change (a Turkish one lowers I to a dotless i).
const char *state_named(std::string_view text)
{
    static constexpr const char *states[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    for (int i = 0; i < 4; ++i) {
        const std::string_view name = states[i];
        if (text.size() == 1 && text[0] == static_cast<char>('0' + i)) {
            return states[i];
        }
        bool same = text.size() == name.size();
        for (std::size_t j = 0; same && j < text.size(); ++j) {
            const char c = text[j] >= 'a' && text[j] <= 'z' ? static_cast<char>(text[j] - 'a' + 'A') : text[j];
            same = c == name[j];
        }
        if (same) {
            return states[i];
        }
    }
    return nullptr;
}

// A range as the Monitoring Plugins guidelines and their C library read it:
// [@][START:][END], START a number or ~ (no lower end) and 0 when left out,
// END a number or nothing (no upper end). A number is what strtod reads of a
// decimal: a sign, digits, a point and an exponent, all of it; anything else
// (a space, which would end the performance data's item, an escape, a
// second colon) makes no range.
struct Range {
    bool inside = false;
    double low = 0;
    double high = HUGE_VAL;
};
std::optional<double> number(std::string_view part)
{
    if (part.empty() || part.find_first_not_of("0123456789+-.eE") != std::string_view::npos) {
        return std::nullopt;
    }
    const Text text(part);
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // Beyond a double (infinity, or 0 for what underflows) is refused: the
    // performance data could not give the bound that was judged.
    if (end != text.c_str() + text.size() || std::isnan(value) || std::isinf(value) || errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}
std::optional<Range> parse_range(std::string_view text)
{
    Range range;
    if (!text.empty() && text[0] == '@') {
        range.inside = true;
        text.remove_prefix(1);
    }
    const std::size_t colon = text.find(':');
    std::string_view low;
    std::string_view high = text;
    if (colon != std::string_view::npos) {
        low = runner::part(text, 0, colon);
        high = runner::part(text, colon + 1);
        if (high.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (low == "~") {
        range.low = -HUGE_VAL;
    } else if (!low.empty()) {
        const auto value = number(low);
        if (!value) {
            return std::nullopt;
        }
        range.low = *value;
    }
    if (!high.empty()) {
        const auto value = number(high);
        if (!value) {
            return std::nullopt;
        }
        range.high = *value;
    }
    if (range.low > range.high) {
        return std::nullopt;
    }
    return range;
}
// The range as the performance data gives it: as it was written when that is
// the guidelines' plain form, else rewritten in it ("1.5e3" as "1500", ".5"
// as "0.5"), so that a strict parser reads what the check judged.
Text plain(double value)
{
    // As many decimals as it takes to give this very double back, from 6.
    char text[512];
    for (int digits = 6; digits <= 40; ++digits) {
        (void)std::snprintf(text, sizeof text, "%.*f", digits, value == 0 ? 0.0 : value);
        if (std::strtod(text, nullptr) == value) {
            break;
        }
    }
    std::string_view out = text;
    out = runner::part(out, 0, out.find_last_not_of('0') + 1);
    if (out.back() == '.') {
        out.remove_suffix(1);
    }
    return Text(out);
}
Text perf_range(std::string_view text, const Range &range)
{
    const auto plain_number = [](std::string_view part) {
        std::size_t i = part.size() > 1 && part[0] == '-' ? 1 : 0;
        const std::size_t digits = part.find_first_not_of("0123456789", i);
        if (digits == i) {
            return false;
        }
        if (digits == std::string_view::npos) {
            return true;
        }
        i = digits;
        return part[i] == '.' && i + 1 < part.size() &&
               part.find_first_not_of("0123456789", i + 1) == std::string_view::npos;
    };
    const std::string_view rest = text[0] == '@' ? runner::part(text, 1) : text;
    const std::size_t colon = rest.find(':');
    const std::string_view low = colon == std::string_view::npos ? std::string_view{} : runner::part(rest, 0, colon);
    const std::string_view high = colon == std::string_view::npos ? rest : runner::part(rest, colon + 1);
    if ((low.empty() || low == "~" || plain_number(low)) && (high.empty() || plain_number(high)) &&
        !(colon == std::string_view::npos && high.empty())) {
        return Text(text);
    }
    Text out(range.inside ? "@" : "");
    if (std::isinf(range.low)) {
        out += "~:";
    } else if (range.low != 0 || std::isinf(range.high)) {
        out += plain(range.low);
        out += ":";
    }
    if (!std::isinf(range.high)) {
        out += plain(range.high);
    }
    return out;
}

// Whether VALUE alerts: outside the range, or inside it with @.
bool alerts(const Range &range, double value)
{
    const bool within = value >= range.low && value <= range.high;
    return range.inside ? within : !within;
}

// The loader's message in the 55 characters after "CEPHFS CLIENT CRITICAL - ":
// a leading path's directory goes first, then its last ": part".
std::string_view fit(std::string_view text, Text &room)
{
    if (!text.empty() && text[0] == '/') {
        const std::size_t colon = text.find(": ");
        if (colon != std::string_view::npos && characters(text) > 55) {
            const std::string_view first = runner::part(text, 0, colon);
            room = Text(runner::part(first, first.rfind('/') + 1)) + runner::part(text, colon);
            text = room.view();
        }
    }
    // Cut at the last ": " while that leaves a reason after the first one;
    // else the end goes, as "...", so that the reason stays in part.
    while (characters(text) > 55) {
        const std::size_t colon = text.rfind(": ");
        if (colon == std::string_view::npos || colon == text.find(": ")) {
            room = Text(first_characters(text, 52)) + "...";
            return room.view();
        }
        text = runner::part(text, 0, colon);
    }
    return text;
}

// The first line of what the probe wrote to stderr, made safe, without the
// loader's lead-in ("PROBE: error while loading shared libraries: ",
// "PROBE: symbol lookup error: ", or "PROBE: " before a version it lacks)
// and without the "(required by …)" that follows a missing version: the
// library's name and what it lacks are what fits.
Text first_error(std::string_view errors, std::string_view probe)
{
    Text line = safe(runner::part(errors, 0, errors.find('\n')));
    std::size_t at = std::string_view::npos;
    std::size_t lead = 0;
    for (const std::string_view known : {std::string_view("error while loading shared libraries: "),
                                         std::string_view("symbol lookup error: ")}) {
        if (const std::size_t found = line.view().find(known); found != std::string_view::npos && found < at) {
            at = found;
            lead = known.size();
        }
    }
    if (at != std::string_view::npos) {
        line = Text(runner::part(line.view(), at + lead));
    } else if (const Text own = Text(probe) + ": "; runner::part(line.view(), 0, own.size()) == own.view()) {
        line = Text(runner::part(line.view(), own.size()));
    }
    const std::size_t required = line.view().find(" (required by ");
    if (required != std::string_view::npos && line.view().find("' not found") != std::string_view::npos) {
        line.truncate(required);
    }
    return line;
}

// A helper of -v's look-ups that gave no whole answer, and why: the first.
Text unanswered;
void asked(const char *helper, std::string_view why)
{
    // A signal while the look-ups run is answered as any other.
    if (runner::caught() != 0) {
        fail("");
    }
    if (!why.empty() && unanswered.empty()) {
        const std::string_view name = helper;
        unanswered = Text(runner::part(name, name.rfind('/') + 1)) + " " + why;
    }
}
// One line of the details, made safe and at most 200 characters.
void detail(std::string_view text)
{
    details += first_characters(safe(text), 200);
    details += '\n';
}
// -v's lines: the library the loader gives PROBE, and its package, asked
// within what is left of the time limit, which ends at DEADLINE_NS.
void describe_library(const char *probe, std::int64_t deadline_ns)
{
    const runner::Library found = runner::find_library(probe, 0, second, deadline_ns, "check_cephfs_client", asked);
    if (found.named.empty()) {
        detail(found.answered ? Text("libcephfs.so.2: the loader finds none it can load")
                              : Text("libcephfs.so.2: not known: ") + unanswered);
        return;
    }
    detail(Text("libcephfs.so.2: ") + found.path);
    if (!found.version.empty()) {
        detail(Text("package: ") + found.package + " " + found.version);
    } else {
        detail(found.answered ? Text("package: none owns it") : Text("package: not known: ") + unanswered);
    }
}

}  // namespace

void runner::out_of_memory()
{
    (void)write_all(1, "CEPHFS CLIENT UNKNOWN - out of memory\n");
    _exit(3);
}

int main(int argc, char *argv[])
{
    runner::start();
    const char *probe = "/usr/bin/cephfs-probe";
    const char *seconds = "10";
    const char *timeout = seconds;
    std::string_view warning;
    std::string_view critical;
    bool verbose = false;
    static const option options[] = {
        {"probe", required_argument, nullptr, 'p'},   {"timeout", required_argument, nullptr, 't'},
        {"warning", required_argument, nullptr, 'w'}, {"critical", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, 'V'},
        {"verbose", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, "+:hVvp:t:w:c:", options, nullptr)) != -1) {
        switch (option) {
        case 'h': help(probe, seconds);
        case 'V':
            std::printf("check_cephfs_client %s\n", CEPHFS_PROBE_VERSION);
            (void)std::fflush(stdout);
            return 3;
        case 'p': probe = optarg; break;
        case 'v': verbose = true; break;
        case 't': timeout = optarg; break;
        case 'w': warning = optarg; break;
        case 'c': critical = optarg; break;
        case ':': {
            Text text("-");
            text += static_cast<char>(optopt);
            fail(text + " needs a value");
        }
        default: {
            // A long option given a value it does not take: getopt names it
            // by its letter.
            if (const std::string_view given = argv[optind - 1];
                optopt != 0 && runner::part(given, 0, 2) == "--" && given.find('=') != std::string_view::npos) {
                fail(Text(first_characters(safe(runner::part(given, 0, given.find('='))), 40)) + " takes no value");
            }
            if (optopt != 0) {
                const char letter = static_cast<char>(optopt);
                fail(Text("unknown option -") + safe(std::string_view(&letter, 1)));
            }
            const std::string_view given = argv[optind - 1];
            fail(Text("unknown option ") + first_characters(safe(runner::part(given, 0, given.find('='))), 40));
        }
        }
    }
    if (optind != argc) {
        fail("no arguments are taken");
    }
    // -t SECONDS, or SECONDS:STATE.
    const std::string_view limit = timeout;
    const Text limit_seconds(runner::part(limit, 0, limit.find(':')));
    seconds = limit_seconds.c_str();
    const char *timeout_state = "CRITICAL";
    if (!runner::seconds_ok(seconds)) {
        fail("-t takes a whole number of seconds from 1 to 999999");
    }
    if (limit.find(':') != std::string_view::npos) {
        timeout_state = state_named(runner::part(limit, limit.find(':') + 1));
        if (timeout_state == nullptr) {
            fail("-t's state is ok, warning, critical, unknown or 0 to 3");
        }
    }
    // A name without a slash would be looked up in PATH, not where it was checked.
    if (std::strchr(probe, '/') == nullptr) {
        fail("-p takes a path to the probe");
    }
    std::optional<Range> warning_range;
    std::optional<Range> critical_range;
    for (auto [text, range] : {std::pair{&warning, &warning_range}, std::pair{&critical, &critical_range}}) {
        if (text->empty()) {
            continue;
        }
        *range = parse_range(*text);
        if (!*range) {
            // Quoted when a space at either end would be lost at the line's end.
            const bool quote = !text->empty() && (text->front() == ' ' || text->back() == ' ');
            fail(Text("not a range: ") + (quote ? "'" : "") + first_characters(safe(*text), 20) + (quote ? "'" : ""));
        }
    }
    struct stat s {};
    if (stat(probe, &s) != 0 || !S_ISREG(s.st_mode) || access(probe, X_OK) != 0) {
        fail(Text("no probe to run at ") + safe(probe));
    }

    const char *const probe_argv[] = {probe, nullptr};
    const runner::Run run =
        runner::probe_run(probe_argv, seconds, second, runner::Errors::keep, 1024, "check_cephfs_client");
    runner::Result ran;
    const std::int64_t started = runner::monotonic_ns();
    if (!runner::run(run, ran)) {
        fail(Text("cannot run the probe: ") + std::string_view(std::strerror(errno)));
    }
    const runner::Result *const result = &ran;
    if (result->signal != 0) {
        // answer() sees the signal and says so.
        fail("");
    }
    if (verbose) {
        describe_library(probe, started + run.limit_ns);
    }

    // The time as the guidelines' performance data, and the number as a
    // gauge; the ranges are judged on the time as the data gives it.
    const Text duration = runner::seconds(result->duration_ns, 6);
    Text perf = Text("'time'=") + duration + "s;";
    if (warning_range) {
        perf += perf_range(warning, *warning_range);
    }
    perf += ";";
    if (critical_range) {
        perf += perf_range(critical, *critical_range);
    }
    // min 0; max the limit, past which no run is let go.
    perf += ";0;";
    perf += seconds;
    const auto number = runner::canonical_int(result->output, result->output_size);
    if (number) {
        perf += " 'result'=";
        perf.number(*number);
    }
    const int status = result->status;
    if (result->timed_out) {
        answer(timeout_state, Text("cephfs-probe did not finish within ") + seconds + " s", perf);
    }
    // The probe writes nothing to stderr itself: what is there is the
    // loader's or the library's, and says more than the status. The loader
    // exits 127 when it cannot load a library, 1 when one lacks a version.
    // The runner's own word when the kernel would not run the probe (126, a
    // damaged or foreign file; 127, gone): the probe's name and the reason.
    if (const std::string_view own = "check_cephfs_client: cannot run ";
        (status == 126 || status == 127) && runner::part(result->errors.view(), 0, own.size()) == own) {
        const std::string_view said = runner::part(result->errors.view(), 0, result->errors.view().find('\n'));
        const std::string_view name = probe;
        answer("CRITICAL",
               Text("cannot run ") + safe(runner::part(name, name.rfind('/') + 1)) +
                   safe(runner::part(said, said.rfind(": "))),
               perf);
    }
    const Text error = first_error(result->errors, probe);
    if (status == 127 || (status > 0 && result->killed_by == 0 && !error.empty())) {
        Text room;
        answer("CRITICAL", fit(error.empty() ? "the loader could not start cephfs-probe" : error.view(), room), perf);
    }
    if (result->killed_by != 0) {
        Text text("cephfs-probe was killed by signal ");
        text.number(result->killed_by);
        if (const char *name = sigabbrev_np(result->killed_by)) {
            text += " (SIG";
            text += name;
            text += ")";
        }
        answer("CRITICAL", text, perf);
    }
    if (status != 0) {
        Text text("cephfs-probe exited with status ");
        text.number(status);
        answer("CRITICAL", text, perf);
    }
    if (!number) {
        answer("CRITICAL", "cephfs-probe printed no number", perf);
    }
    if (*number == 0) {
        const double time = std::strtod(duration.c_str(), nullptr);
        const char *state = critical_range && alerts(*critical_range, time) ? "CRITICAL"
                            : warning_range && alerts(*warning_range, time) ? "WARNING"
                                                                             : "OK";
        answer(state, Text("libcephfs created a client handle in ") + runner::seconds(result->duration_ns, 3) + " s",
               perf);
    }
    if (*number < 0) {
        Text text("libcephfs refused a client handle: ");
        text.number(*number);
        // errno values are small; the smallest int has no negation.
        if (const char *name = *number > -65536 ? strerrorname_np(-*number) : nullptr) {
            text += " (";
            text += name;
            text += ")";
        }
        answer("CRITICAL", text, perf);
    }
    Text text("libcephfs returned ");
    text.number(*number) += ", not 0";
    answer("CRITICAL", text, perf);
}
