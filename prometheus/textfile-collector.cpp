// textfile-collector: runs cephfs-probe once and writes its answer as metrics
// for node_exporter's textfile collector.
//
//   textfile-collector [-d DIRECTORY] [-p PROBE] [-t SECONDS]
//
// Writes DIRECTORY/cephfs_probe.prom through a temporary file and a rename, so
// node_exporter reads the old file or the new one, never half of one.

#include "runner.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef CEPHFS_PROBE_VERSION
#error "CEPHFS_PROBE_VERSION: the version the info metric gives"
#endif

namespace {

using runner::part;
using runner::Text;

constexpr const char *name = "cephfs_probe.prom";
// The one temporary file, written under the directory's lock: a run killed
// while it wrote leaves this name, which the next run replaces.
constexpr const char *temporary = ".cephfs_probe.prom.new";
constexpr std::int64_t second = 1000000000;

[[noreturn]] void usage()
{
    (void)runner::say("usage: textfile-collector [-d DIRECTORY] [-p PROBE] [-t SECONDS]\n");
    std::exit(2);
}

// What went wrong, on stderr for the journal. The temporary file goes first,
// when this run made it.
int directory_fd = -1;
bool made_temporary = false;
void remove_temporary()
{
    if (made_temporary && directory_fd >= 0) {
        unlinkat(directory_fd, temporary, 0);
        made_temporary = false;
    }
}
[[noreturn]] void fail(const Text &message)
{
    remove_temporary();
    (void)runner::say(Text("textfile-collector: ") + message + "\n");
    std::exit(1);
}
// errno's text, for a message.
std::string_view error_text(int error)
{
    return std::strerror(error);
}
// A signal to us: once nothing of ours is left, we end by it.
void stop_if_signalled()
{
    if (const int signal = runner::caught(); signal != 0) {
        remove_temporary();
        runner::end_by(signal);
    }
}


// The library the loader gives the probe, named by its path and the version
// of the package that owns that file. Asking costs more than the probe
// itself (the loader in list mode, then dpkg-query twice over dpkg's whole
// database), so the answer is kept in the file this run replaces, with a
// digest of what decides the loader's choice, and asked again only once that
// digest has changed.

// One file's identity: device, inode, size and time of change (installing
// any version of a package unpacks a new file; ldconfig writes a new cache).
void add_identity(Text &key, const char *path)
{
    struct stat s {};
    if (stat(path, &s) != 0) {
        key += "-\n";
        return;
    }
    char text[128];
    (void)std::snprintf(text, sizeof text, "%llu:%llu:%lld:%lld.%09ld\n", static_cast<unsigned long long>(s.st_dev),
                        static_cast<unsigned long long>(s.st_ino), static_cast<long long>(s.st_size),
                        static_cast<long long>(s.st_ctim.tv_sec), s.st_ctim.tv_nsec);
    key += text;
}

// What decides which libcephfs.so.2 the loader finds, short of asking it: the
// ld.so cache, the probe (its own search path), LD_LIBRARY_PATH and each of
// its directories (a file dropped into one), LD_PRELOAD, and the file that
// was found last time. As 16 hex digits of FNV-1a, for a comment line.
Text loader_state(const char *probe, const Text &last_path)
{
    Text key;
    add_identity(key, "/etc/ld.so.cache");
    add_identity(key, probe);
    add_identity(key, last_path.empty() ? "/" : last_path.c_str());
    static const char *const variables[] = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
    for (const char *variable : variables) {
        const char *const value = std::getenv(variable);
        key += value == nullptr ? "unset" : "=";
        key += value == nullptr ? "" : value;
        key += '\0';
    }
    if (const char *const path = std::getenv("LD_LIBRARY_PATH")) {
        // The loader splits it at colons and semicolons.
        const std::string_view list(path);
        std::size_t from = 0;
        for (int n = 0; n < 64 && from <= list.size(); ++n) {
            std::size_t to = list.find_first_of(":;", from);
            if (to == std::string_view::npos) {
                to = list.size();
            }
            const Text directory(part(list, from, to - from));
            add_identity(key, directory.empty() ? "." : directory.c_str());
            from = to + 1;
        }
    }
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : key.view()) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    char text[17];
    (void)std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return Text(std::string_view(text));
}

// The previous file's answer: its library state and the labels of its info
// line, verbatim (empty when it had none), and the path in them.
struct Answer {
    Text state;
    Text labels;
    Text path;
    Text last_success;  // the seconds of the last success, as written
};
Text info_labels(const Text &path, const Text &version);

Answer previous_answer()
{
    Answer answer;
    const int fd = openat(directory_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return answer;
    }
    // With a line break first, so that every line starts with one.
    Text text("\n");
    char buffer[4096];
    ssize_t n;
    // The file is ours and small; a larger one is not.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) {
        text.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    close(fd);
    const std::string_view file = text.view();
    // The last success, kept only in the form this program writes it
    // (digits, a point and three decimals): a damaged value is never copied.
    constexpr std::string_view success = "\ncephfs_probe_last_success_timestamp_seconds ";
    if (const std::size_t at = file.find(success); at != std::string_view::npos) {
        const std::size_t from = at + success.size();
        const std::string_view value = part(file, from, file.find('\n', from) - from);
        const std::size_t point = value.find('.');
        if (point != std::string_view::npos && point >= 1 && point <= 12 && value.size() == point + 4 &&
            value.find_first_not_of("0123456789.") == std::string_view::npos && value.rfind('.') == point &&
            (value[0] != '0' || point == 1) && file.find(success, from) == std::string_view::npos) {
            answer.last_success = Text(value);
        }
    }
    constexpr std::string_view state = "\n# library state: ";
    const std::size_t at_state = file.find(state);
    if (at_state == std::string_view::npos) {
        return answer;
    }
    answer.state = part(file, at_state + state.size(), 16);
    constexpr std::string_view info = "\ncephfs_probe_libcephfs_info{";
    const std::size_t at = file.find(info);
    if (at == std::string_view::npos) {
        return answer;
    }
    const std::size_t start = at + info.size();
    const std::size_t end = file.find("} 1\n", start);
    if (end == std::string_view::npos) {
        answer.state.clear();
        return answer;
    }
    answer.labels = part(file, start, end - start);
    // path="…": \\ and \" undone; a path written with ? for odd bytes is
    // another file's, so its state never matches and it is asked again.
    constexpr std::string_view path = "path=\"";
    const std::string_view labels = answer.labels.view();
    if (part(labels, 0, path.size()) == path) {
        for (std::size_t i = path.size(); i < labels.size() && labels[i] != '"'; ++i) {
            if (labels[i] == '\\' && i + 1 < labels.size()) {
                ++i;
            }
            answer.path += labels[i];
        }
    }
    // Kept only when it is exactly what this program writes for that path
    // and version: a damaged line (a stray backslash, a label of another
    // hand) would otherwise be copied into every file after, and
    // node_exporter refuses the whole file. Then it is asked again.
    // A version is written as it is, and never holds a backslash.
    Text version;
    constexpr std::string_view lead = ",version=\"";
    bool whole = true;
    if (const std::size_t at_version = labels.find(lead); at_version != std::string_view::npos) {
        const std::size_t from = at_version + lead.size();
        version = part(labels, from, labels.find('"', from) - from);
        whole = version.view().find('\\') == std::string_view::npos;
    }
    if (!whole || !(info_labels(answer.path, version).view() == labels)) {
        const Text last_success = answer.last_success;
        answer = Answer();
        answer.last_success = last_success;
    }
    return answer;
}

// Whether every look-up of this run gave a whole answer. One that did not
// (a helper that could not run, ran out of time, was killed or said too
// much) is no answer: the file then records no library state, so the next
// run asks again rather than keeping what this one could not learn. Each
// helper is told of on stderr, for the journal.
void asked(const char *helper, std::string_view why)
{
    stop_if_signalled();
    if (!why.empty()) {
        (void)runner::say(Text("textfile-collector: ") + helper + " " + why + "; the next run asks again\n");
    }
}

// The info line's labels: path="…" (with \ and " escaped, what an operator
// may be shown as it is, and anything else as ?, as the check shows it, so
// that the file stays what the format allows), then version="…" when a package owns the
// file. A path written with ? is another file's, so its state never matches
// and it is asked again each run.
Text info_labels(const Text &path, const Text &version)
{
    Text labels("path=\"");
    const std::string_view text = path.view();
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        bool shown = false;
        const std::size_t length = runner::character_at(text, i, shown);
        if (c == '\\' || c == '"') {
            labels += '\\';
            labels += c;
        } else {
            labels += shown ? part(text, i, length) : std::string_view("?");
        }
        i += length;
    }
    labels += '"';
    if (!version.empty()) {
        labels += ",version=\"";
        labels += version;
        labels += '"';
    }
    return labels;
}

}  // namespace

void runner::out_of_memory()
{
    remove_temporary();
    (void)runner::say("textfile-collector: out of memory\n");
    _exit(1);
}

int main(int argc, char *argv[])
{
    runner::start();
    const char *directory = "/var/lib/prometheus/node-exporter";
    const char *probe = "/usr/bin/cephfs-probe";
    const char *seconds = "30";
    const std::int64_t grace = 5 * second;
    int option;
    while ((option = getopt(argc, argv, "+d:p:t:")) != -1) {
        switch (option) {
        case 'd': directory = optarg; break;
        case 'p': probe = optarg; break;
        case 't': seconds = optarg; break;
        default: usage();
        }
    }
    if (optind != argc) {
        usage();
    }
    if (!runner::seconds_ok(seconds)) {
        (void)runner::say("textfile-collector: -t takes a whole number of seconds from 1 to 999999\n");
        usage();
    }
    // A name without a slash would be looked up in PATH, not where it was checked.
    if (std::strchr(probe, '/') == nullptr) {
        (void)runner::say(Text("textfile-collector: -p takes a path to the probe (./") + probe + " for one here)\n");
        usage();
    }
    struct stat s {};
    if (stat(directory, &s) != 0 || !S_ISDIR(s.st_mode)) {
        fail(Text("no such directory: ") + directory);
    }
    if (access(directory, W_OK) != 0) {
        fail(Text("cannot write to ") + directory);
    }
    if (stat(probe, &s) != 0 || !S_ISREG(s.st_mode) || access(probe, X_OK) != 0) {
        fail(Text("no probe to run at ") + probe);
    }
    directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0) {
        fail(Text("cannot open ") + directory + ": " + error_text(errno));
    }
    // A rename onto a directory would not replace it; say so rather than serve nothing.
    if (fstatat(directory_fd, name, &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(s.st_mode)) {
        fail(Text("a directory is in the way: ") + directory + "/" + name);
    }

    // The probe's stderr (a loader or library message) goes on to ours, for
    // the journal, bounded.
    const char *const probe_argv[] = {probe, nullptr};
    const runner::Run run =
        runner::probe_run(probe_argv, seconds, grace, runner::Errors::pass, 16384, "textfile-collector");
    runner::Result ran;
    if (!runner::run(run, ran)) {
        fail(Text("cannot run the probe: ") + error_text(errno));
    }
    const runner::Result *const result = &ran;
    stop_if_signalled();
    if (result->errors_dropped > 0) {
        Text text("textfile-collector: ");
        text.number(static_cast<long long>(result->errors_dropped));
        (void)runner::say(text + " more bytes from " + probe + " on stderr were dropped\n");
    }
    if (result->timed_out) {
        (void)runner::say(Text("textfile-collector: ") + probe + " did not finish within " + seconds +
                          " s; it was ended\n");
    }
    const auto number = runner::canonical_int(result->output, result->output_size);
    const bool usable = result->status == 0 && number && *number == 0;

    // The library's path and version are kept in the file this run replaces,
    // with the state of what decided them, and asked again once that has
    // changed. The state recorded is the one of the file found.
    const Answer previous = previous_answer();
    Text state = loader_state(probe, previous.path);
    Text labels;
    runner::Library found;
    if (!previous.state.empty() && previous.state.view() == state.view()) {
        labels = previous.labels;
    } else {
        found = runner::find_library(probe, 30 * second, 5 * second, 0, "textfile-collector", asked);
        if (!found.path.empty()) {
            labels = info_labels(found.path, found.version);
        }
        state = loader_state(probe, found.path);
    }

    Text metrics;
    metrics += "# HELP cephfs_probe_library_usable Whether libcephfs created a client handle: 1 when cephfs-probe "
               "exited 0 and printed 0, else 0.\n"
               "# TYPE cephfs_probe_library_usable gauge\n"
               "cephfs_probe_library_usable ";
    metrics += usable ? "1\n" : "0\n";
    // A run ended at its limit has no result, whatever it printed first.
    if (number && !result->timed_out) {
        metrics += "# HELP cephfs_probe_result The number cephfs-probe printed: 0, or the library's negative error "
                   "code.\n"
                   "# TYPE cephfs_probe_result gauge\n"
                   "cephfs_probe_result ";
        metrics.number(*number) += "\n";
    }
    metrics += "# HELP cephfs_probe_exit_status cephfs-probe's exit status: 0 once it has asked the library, 124 when "
               "it ran out of time, 126 when the kernel could not run it, 127 when the loader failed, 128+N when signal N "
               "ended it (cephfs_probe_signal is then N; above 128 without it, the status is the probe's own).\n"
               "# TYPE cephfs_probe_exit_status gauge\n"
               "cephfs_probe_exit_status ";
    metrics.number(result->status) += "\n";
    // Only when a signal ended it, not the time-out's own: a shell's 128+N
    // is also a status a program can exit with.
    if (result->killed_by != 0 && !result->timed_out) {
        metrics += "# HELP cephfs_probe_signal The signal that ended cephfs-probe, when one did.\n"
                   "# TYPE cephfs_probe_signal gauge\n"
                   "cephfs_probe_signal ";
        metrics.number(result->killed_by) += "\n";
    }
    metrics += "# HELP cephfs_probe_duration_seconds How long cephfs-probe ran.\n"
               "# TYPE cephfs_probe_duration_seconds gauge\n"
               "cephfs_probe_duration_seconds ";
    metrics += runner::seconds(result->duration_ns, 6);
    metrics += "\n"
               "# HELP cephfs_probe_last_run_timestamp_seconds When cephfs-probe last ran, in seconds since the "
               "epoch.\n"
               "# TYPE cephfs_probe_last_run_timestamp_seconds gauge\n"
               "cephfs_probe_last_run_timestamp_seconds ";
    metrics += runner::seconds(result->finished_ns, 3);
    metrics += "\n";
    // Kept from the previous file while the runs fail; absent until one succeeds.
    const Text last_success = usable ? runner::seconds(result->finished_ns, 3) : previous.last_success;
    if (!last_success.empty()) {
        metrics += "# HELP cephfs_probe_last_success_timestamp_seconds When cephfs-probe last exited 0 and printed 0, "
                   "in seconds since the epoch.\n"
                   "# TYPE cephfs_probe_last_success_timestamp_seconds gauge\n"
                   "cephfs_probe_last_success_timestamp_seconds ";
        metrics += last_success;
        metrics += "\n";
    }
    metrics += "# HELP cephfs_probe_collector_info The textfile collector that wrote this file: its version, as a "
               "label.\n"
               "# TYPE cephfs_probe_collector_info gauge\n"
               "cephfs_probe_collector_info{version=\"" CEPHFS_PROBE_VERSION "\"} 1\n";
    if (!labels.empty()) {
        metrics += "# HELP cephfs_probe_libcephfs_info The libcephfs.so.2 the loader gives cephfs-probe, and the "
                   "version of the package that owns it, as labels.\n"
                   "# TYPE cephfs_probe_libcephfs_info gauge\n"
                   "cephfs_probe_libcephfs_info{";
        metrics += labels;
        metrics += "} 1\n";
    }
    // Not a metric: node_exporter ignores a comment. The next run reads it,
    // and only from a run whose look-ups all answered and found a library:
    // one put back by hand (no ldconfig) changes nothing the state covers,
    // so a host without one asks again each run.
    if (found.answered && !labels.empty()) {
        metrics += "# library state: ";
        metrics += state;
        metrics += "\n";
    }

    // One writer at a time: the lock is the directory's own, released
    // however a run ends, so a killed run's hold goes with it.
    // Waited for within the time limit, a signal to us heard as it comes:
    // another holder may never let go.
    const std::int64_t lock_limit = run.limit_ns;
    std::int64_t waited = 0;
    while (flock(directory_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            fail(Text("cannot lock ") + directory + ": " + error_text(errno));
        }
        if (waited >= lock_limit) {
            fail(Text("another process held the lock on ") + directory + " for " + seconds + " s");
        }
        constexpr std::int64_t step = 10000000;
        (void)runner::wait_for_signal(step);
        stop_if_signalled();
        waited += step;
    }
    stop_if_signalled();
    // Whatever holds the name is a killed run's: a file, or a symlink, FIFO
    // or empty directory put there, which must neither hang nor stop every
    // run. O_EXCL: the file opened is the one made here.
    if (unlinkat(directory_fd, temporary, 0) != 0 && errno == EISDIR) {
        (void)unlinkat(directory_fd, temporary, AT_REMOVEDIR);
    }
    const int fd = openat(directory_fd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail(Text("cannot write to ") + directory + ": " + error_text(errno));
    }
    made_temporary = true;
    // node_exporter runs as its own user and must read the file, whatever our umask.
    if (fchmod(fd, 0644) != 0) {
        fail(Text("cannot write ") + temporary + ": " + error_text(errno));
    }
    if (!runner::write_all(fd, metrics)) {
        fail(Text("cannot write ") + temporary + ": " + error_text(errno));
    }
    if (close(fd) != 0) {
        fail(Text("cannot write ") + temporary + ": " + error_text(errno));
    }
    stop_if_signalled();
    if (renameat(directory_fd, temporary, directory_fd, name) != 0) {
        fail(Text("cannot write ") + directory + "/" + name + ": " + error_text(errno));
    }
    made_temporary = false;
    // A signal during the rename: the file is whole, and the run still ends
    // by it, as the caller asked.
    stop_if_signalled();
    return 0;
}
