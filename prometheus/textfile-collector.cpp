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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef CEPHFS_PROBE_DPKG_ARCH
#error "CEPHFS_PROBE_DPKG_ARCH: the Debian architecture whose libcephfs2 the label names"
#endif
#ifndef CEPHFS_PROBE_LIBRARY
#error "CEPHFS_PROBE_LIBRARY: where libcephfs2 puts libcephfs.so.2 for that architecture"
#endif

namespace {

using runner::Text;

constexpr const char *name = "cephfs_probe.prom";
// The one temporary file, written under the directory's lock: a run killed
// while it wrote leaves this name, which the next run replaces.
constexpr const char *temporary = ".cephfs_probe.prom.new";
constexpr std::int64_t second = 1000000000;

[[noreturn]] void usage()
{
    (void)std::fputs("usage: textfile-collector [-d DIRECTORY] [-p PROBE] [-t SECONDS]\n", stderr);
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
    (void)std::fprintf(stderr, "textfile-collector: %s\n", message.c_str());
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


// The identity of the packaged libcephfs.so.2 (device, inode, size, time:
// installing any version of the package unpacks a new file), as
// `stat -L --printf '%d:%i:%s:%.9Y '` gives it; empty when there is none.
// Its path is the package's own for this architecture: a search over
// /usr/lib/* would cost a look at every directory there.
Text library_state()
{
    struct stat s {};
    if (stat(CEPHFS_PROBE_LIBRARY, &s) != 0) {
        return {};
    }
    char text[128];
    (void)std::snprintf(text, sizeof text, "%llu:%llu:%lld:%lld.%09ld ", static_cast<unsigned long long>(s.st_dev),
                        static_cast<unsigned long long>(s.st_ino), static_cast<long long>(s.st_size),
                        static_cast<long long>(s.st_mtim.tv_sec), s.st_mtim.tv_nsec);
    return Text(std::string_view(text));
}

// The version the previous file names, if it recorded this same library.
Text cached_version(const Text &state)
{
    const int fd = openat(directory_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return {};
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
    if (file.find(Text("\n# library state: ") + state + "\n") == std::string_view::npos) {
        return {};
    }
    constexpr std::string_view label = "\ncephfs_probe_libcephfs_info{version=\"";
    const std::size_t at = file.find(label);
    if (at == std::string_view::npos) {
        return {};
    }
    const std::size_t start = at + label.size();
    const std::size_t end = file.find("\"} 1\n", start);
    if (end == std::string_view::npos) {
        return {};
    }
    return Text(std::string_view(file.data() + start, end - start));
}

// dpkg's version of libcephfs2; dpkg-query reads dpkg's whole database, which
// costs more than the probe itself, so only on a change of the library.
Text dpkg_version()
{
    static const char package[] = "libcephfs2:" CEPHFS_PROBE_DPKG_ARCH;
    const char *const argv[] = {"dpkg-query", "-W", "-f=${Version}", package, nullptr};
    runner::Run run;
    run.argv = argv;
    run.output_kept = 256;
    run.limit_ns = 30 * second;
    run.grace_ns = 5 * second;
    run.errors = runner::Errors::keep;
    run.name = "textfile-collector";
    runner::Result result;
    const bool ran = runner::run(run, result);
    stop_if_signalled();
    if (!ran || result.status != 0 || result.output_size > run.output_kept) {
        return {};
    }
    return result.output;
}


}  // namespace

void runner::out_of_memory()
{
    remove_temporary();
    (void)write_all(2, "textfile-collector: out of memory\n");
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
        (void)std::fputs("textfile-collector: -t takes a whole number of seconds from 1 to 999999\n", stderr);
        usage();
    }
    // A name without a slash would be looked up in PATH, not where it was checked.
    if (std::strchr(probe, '/') == nullptr) {
        (void)std::fprintf(stderr, "textfile-collector: -p takes a path to the probe (./%s for one here)\n", probe);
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
    runner::Run run;
    run.argv = probe_argv;
    // seconds_ok() has read it: 1 to 6 digits.
    run.limit_ns = std::strtoll(seconds, nullptr, 10) * second;
    run.grace_ns = grace;
    run.errors = runner::Errors::pass;
    run.errors_kept = 16384;
    run.name = "textfile-collector";
    runner::Result ran;
    if (!runner::run(run, ran)) {
        fail(Text("cannot run the probe: ") + error_text(errno));
    }
    const runner::Result *const result = &ran;
    stop_if_signalled();
    if (result->errors_dropped > 0) {
        (void)std::fprintf(stderr, "textfile-collector: %zu more bytes from %s on stderr were dropped\n",
                     result->errors_dropped, probe);
    }
    if (result->timed_out) {
        (void)std::fprintf(stderr, "textfile-collector: %s did not finish within %s s; it was ended\n", probe,
                     seconds);
    }
    const auto number = runner::canonical_int(result->output, result->output_size);
    const bool usable = result->status == 0 && number && *number == 0;

    // The version is kept in the file this run replaces, with the identity of
    // the library it was asked for, and asked again only once that has
    // changed, or when there is no library to name.
    const Text state = library_state();
    Text version;
    if (!state.empty()) {
        version = cached_version(state);
    }
    if (version.empty()) {
        version = dpkg_version();
    }
    // A Debian version never holds a quote, a backslash or a line break;
    // should one, the label goes rather than break the file.
    if (version.view().find_first_of("\\\"\n") != std::string_view::npos) {
        version.clear();
    }

    Text metrics;
    metrics += "# HELP cephfs_probe_library_usable Whether libcephfs created a client handle: 1 when cephfs-probe "
               "exited 0 and printed 0, else 0.\n"
               "# TYPE cephfs_probe_library_usable gauge\n"
               "cephfs_probe_library_usable ";
    metrics += usable ? "1\n" : "0\n";
    if (number) {
        metrics += "# HELP cephfs_probe_result The number cephfs-probe printed: 0, or the library's negative error "
                   "code.\n"
                   "# TYPE cephfs_probe_result gauge\n"
                   "cephfs_probe_result ";
        metrics.number(*number) += "\n";
    }
    metrics += "# HELP cephfs_probe_exit_status cephfs-probe's exit status: 0 once it has asked the library, 124 when "
               "it ran out of time, 127 when the loader failed, 128+N when signal N ended it.\n"
               "# TYPE cephfs_probe_exit_status gauge\n"
               "cephfs_probe_exit_status ";
    metrics.number(result->status) += "\n"
                                      "# HELP cephfs_probe_duration_seconds How long cephfs-probe ran.\n"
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
    if (!version.empty()) {
        metrics += "# HELP cephfs_probe_libcephfs_info The installed libcephfs2 package, as a label.\n"
                   "# TYPE cephfs_probe_libcephfs_info gauge\n"
                   "cephfs_probe_libcephfs_info{version=\"";
        metrics += version;
        metrics += "\"} 1\n";
    }
    // Not a metric: node_exporter ignores a comment. The next run reads it.
    if (!state.empty()) {
        metrics += "# library state: ";
        metrics += state;
        metrics += "\n";
    }

    // One writer at a time: the lock is the directory's own, released
    // however a run ends, so a killed run's hold goes with it.
    if (flock(directory_fd, LOCK_EX) != 0) {
        fail(Text("cannot lock ") + directory + ": " + error_text(errno));
    }
    stop_if_signalled();
    const int fd = openat(directory_fd, temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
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
    return 0;
}
