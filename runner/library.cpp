// Which libcephfs.so.2 the loader gives a probe, and the package that owns
// it, for the collector's info line and the check's long output alike.

#include "runner.hpp"
#include "text.hpp"

#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace runner {
namespace {

struct Asking {
    std::int64_t limit_ns;
    std::int64_t grace_ns;
    std::int64_t deadline_ns;  // on CLOCK_MONOTONIC; 0 for none
    const char *name;
    Asked asked;
    bool answered = true;
};

// Runs ARGV as a helper, whose stdout (up to KEPT bytes) is the answer when
// it exits with a status up to ANSWERS (a status it gives for "none", such as
// dpkg-query's 1, is an answer too); empty otherwise. One that gave no whole
// answer is told to `asked`, with why, and clears `answered`.
Text ask(Asking &asking, const char *const *argv, std::size_t kept, int answers = 0)
{
    Run run;
    run.argv = argv;
    run.output_kept = kept;
    run.limit_ns = asking.limit_ns;
    run.grace_ns = asking.grace_ns;
    run.errors = Errors::keep;
    run.name = asking.name;
    Text why;
    Result result;
    bool ran = false;
    int error = 0;
    if (asking.deadline_ns != 0) {
        run.limit_ns = asking.deadline_ns - monotonic_ns();
    }
    if (run.limit_ns <= 0) {
        why = Text("was not asked: no time was left");
    } else {
        ran = runner::run(run, result);
        error = errno;
        if (!ran) {
            why = Text("could not be started: ") + std::string_view(std::strerror(error));
        } else if (result.signal != 0) {
            why = Text("was cut short by a signal");
        } else if (result.timed_out) {
            why = Text("did not finish within ") + seconds(run.limit_ns, 3) + " s";
        } else if (result.status > answers) {
            why = Text("exited ");
            why.number(result.status);
        } else if (result.output_size > run.output_kept) {
            why = Text("said more than it may");
        }
    }
    asking.asked(argv[0], why.view());
    if (!why.empty()) {
        asking.answered = false;
        return {};
    }
    return result.status == 0 ? result.output : Text();
}

// The probe's program interpreter (its PT_INTERP, the dynamic loader), as an
// ELF64 file names it; empty for anything else, such as a script or a static
// program, which no loader would load.
Text interpreter(const char *probe)
{
    const int fd = open(probe, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    Text path;
    Elf64_Ehdr header{};
    if (pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
        header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum < 256) {
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            Elf64_Phdr program{};
            const auto at = static_cast<off_t>(header.e_phoff + i * sizeof program);
            if (pread(fd, &program, sizeof program, at) != static_cast<ssize_t>(sizeof program)) {
                break;
            }
            if (program.p_type == PT_INTERP && program.p_filesz > 1 && program.p_filesz < 4096) {
                char text[4096];
                const auto size = static_cast<std::size_t>(program.p_filesz);
                if (pread(fd, text, size, static_cast<off_t>(program.p_offset)) == static_cast<ssize_t>(size) &&
                    text[0] == '/') {
                    path = Text(std::string_view(text, strnlen(text, size)));
                }
                break;
            }
        }
    }
    close(fd);
    return path;
}

// The path the loader finds libcephfs.so.2 at for PROBE, with the probe's own
// environment: the loader's list mode (`ld.so --list`), which runs none of
// the probe. Empty when it finds none.
void loaded_library(Asking &asking, const char *probe, Library &found)
{
    const Text loader = interpreter(probe);
    if (loader.empty()) {
        return;
    }
    const char *const argv[] = {loader.c_str(), "--list", probe, nullptr};
    // With a library of a library missing, --list stops at it (exit 127);
    // the loader's trace mode, as ldd asks for it, lists what it found, and
    // is the answer then.
    const bool before = asking.answered;
    Text list = ask(asking, argv, 65536, 127);
    constexpr std::string_view line = "\tlibcephfs.so.2 => /";
    if (list.view().find(line) == std::string_view::npos && setenv("LD_TRACE_LOADED_OBJECTS", "1", 1) == 0) {
        asking.answered = before;
        const char *const traced[] = {loader.c_str(), probe, nullptr};
        list = ask(asking, traced, 65536, 127);
        (void)unsetenv("LD_TRACE_LOADED_OBJECTS");
    }
    // "\tlibcephfs.so.2 => /path (0x…)", or "=> not found".
    const std::string_view text = list.view();
    const std::size_t at = text.find(line);
    if (at == std::string_view::npos) {
        return;
    }
    const std::size_t start = at + line.size() - 1;
    // The address is the line's last part: a path may hold " (0x" too.
    const std::string_view rest = part(text, start, text.find('\n', start) - start);
    const std::size_t length = rest.rfind(" (0x");
    if (length == std::string_view::npos) {
        return;
    }
    found.named = Text(part(text, start, length));
    char *const real = realpath(found.named.c_str(), nullptr);
    found.path = real != nullptr ? Text(std::string_view(real)) : found.named;
    std::free(real);
}

// The package that owns PATH, and its version; both empty when none does.
bool owner(Asking &asking, const Text &path, Library &found)
{
    // dpkg-query -S takes a pattern: a path with a glob character in it
    // could name other files than this one.
    if (path.empty() || path.view().find_first_of("*?[\\\n") != std::string_view::npos) {
        return false;
    }
    // Exit 1: no package owns it, which is an answer.
    const char *const search[] = {"dpkg-query", "-S", path.c_str(), nullptr};
    const Text owners = ask(asking, search, 4096, 1);
    // "libcephfs2:amd64: /path", after any "diversion by …" lines.
    const std::string_view text = owners.view();
    std::size_t at = 0;
    while (part(text, at, 13) == "diversion by ") {
        at = text.find('\n', at);
        at = at == std::string_view::npos ? text.size() : at + 1;
    }
    const Text tail = Text(": ") + path + "\n";
    const std::size_t end = text.find(tail.view(), at);
    if (end == std::string_view::npos) {
        return false;
    }
    // Two packages can share a file; the first is named.
    const std::string_view packages = part(text, at, end - at);
    const Text package(part(packages, 0, packages.find(", ")));
    if (package.empty() || package.view().find_first_of(" \n") != std::string_view::npos) {
        return false;
    }
    const char *const show[] = {"dpkg-query", "-W", "-f=${Version}", package.c_str(), nullptr};
    Text version = ask(asking, show, 256, 1);
    // A Debian version never holds a quote, a backslash or a line break;
    // should one, it goes rather than break what shows it.
    if (version.view().find_first_of("\\\"\n") != std::string_view::npos) {
        version.clear();
    }
    found.package = package;
    found.version = version;
    return !version.empty();
}

}  // namespace

Library find_library(const char *probe, std::int64_t limit_ns, std::int64_t grace_ns, std::int64_t deadline_ns,
                     const char *name, Asked asked)
{
    Asking asking{limit_ns, grace_ns, deadline_ns, name, asked};
    Library found;
    loaded_library(asking, probe, found);
    // dpkg knows a file by the path its package ships: the file itself, or,
    // with /lib a link to /usr/lib, the name the loader gave.
    if (!found.path.empty() && !owner(asking, found.path, found) && !(found.named.view() == found.path.view())) {
        (void)owner(asking, found.named, found);
    }
    found.answered = asking.answered;
    return found;
}

}  // namespace runner
