// Preloaded into the probe with CEPHFS_FAIL_EACH=DIR, it fails each memory
// allocation made while the real ceph_create runs, one per run, so a test can
// walk every allocation the library makes. The probe walks them all itself,
// CEPHFS_FAIL_JOBS at a time: at its call to ceph_create it forks a child that
// fails nothing and writes the count to DIR/count at exit, then a child for
// each allocation N (from 1) that fails it, with its stdout and stderr in
// DIR/N.out and DIR/N.err, and writes each child's wait status to
// DIR/N.status; then it goes on itself, failing nothing. A child is the probe
// as it was at that call, so each walks on from there as a fresh run would,
// without loading the library again: that load is nine tenths of a run.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

struct ceph_mount_info;

extern "C" {
// glibc's own allocator, under the names it exports for wrappers like this one.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
}

namespace {

std::atomic<bool> inside{false};
std::atomic<long> seen{0};
long fail_at = 0;

// True for the one allocation inside ceph_create that is to fail.
bool fails()
{
    if (!inside.load(std::memory_order_relaxed))
        return false;
    if (seen.fetch_add(1, std::memory_order_relaxed) + 1 != fail_at)
        return false;
    errno = ENOMEM;
    return true;
}

const char *count_path = nullptr;

void report()
{
    const char *path = count_path;
    if (path == nullptr)
        return;
    // A count that cannot be written would send the test down the wrong walk.
    FILE *f = std::fopen(path, "w");
    if (f == nullptr || std::fprintf(f, "%ld\n", seen.load()) < 0 || std::fclose(f) != 0)
        std::abort();
}

std::string in(const char *dir, long at, const char *what)
{
    return std::string(dir) + "/" + std::to_string(at) + what;
}

// Writes TEXT to a file, or aborts: a lost status would leave a hole in the walk.
void write_text(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0)
        std::abort();
}

// In a child: the run that fails allocation AT, its output in DIR. A child
// that hangs is ended by the alarm, which its status then shows.
void become(const char *dir, long at)
{
    for (const auto &[fd, what] : {std::pair{1, ".out"}, std::pair{2, ".err"}}) {
        const int file = open(in(dir, at, what).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0 || dup2(file, fd) < 0)
            _exit(125);
        close(file);
    }
    fail_at = at;
    alarm(60);
}

// In the probe: forks the children, returns in each of them, and in the
// parent once all have ended.
void walk(const char *dir)
{
    const char *text = std::getenv("CEPHFS_FAIL_JOBS");
    const long jobs = std::max(1L, text != nullptr ? std::strtol(text, nullptr, 10) : 1L);
    std::map<pid_t, long> running;
    auto reap = [&] {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0)
            std::abort();
        write_text(in(dir, running.at(pid), ".status"), std::to_string(status));
        running.erase(pid);
    };
    auto start = [&](long at) {
        (void)std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0)
            std::abort();
        if (pid == 0) {
            become(dir, at);
            return true;
        }
        running[pid] = at;
        return false;
    };
    // Where the first child writes the count; it outlives this call there.
    static std::string count;
    count = std::string(dir) + "/count";
    if (start(0)) {
        count_path = count.c_str();
        return;
    }
    reap();
    char text_count[32] = {};
    const int fd = open(count.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? read(fd, text_count, sizeof text_count - 1) : -1;
    if (fd >= 0)
        (void)close(fd);
    // None counted walks nothing, and the test says so.
    const long allocations = n > 0 ? std::strtol(text_count, nullptr, 10) : 0;
    for (long at = 1; at <= allocations; ++at) {
        if (static_cast<long>(running.size()) >= jobs)
            reap();
        if (start(at))
            return;
    }
    while (!running.empty())
        reap();
}

}  // namespace

extern "C" {

void *malloc(size_t size)
{
    return fails() ? nullptr : __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    return fails() ? nullptr : __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size)
{
    return fails() ? nullptr : __libc_realloc(pointer, size);
}

void *memalign(size_t alignment, size_t size)
{
    return fails() ? nullptr : __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return fails() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    if (fails())
        return ENOMEM;
    void *pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr)
        return ENOMEM;
    *out = pointer;
    return 0;
}

int ceph_create(struct ceph_mount_info **cmount, const char *id)
{
    using Create = int (*)(struct ceph_mount_info **, const char *);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's result is a function
    const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "ceph_create"));
    if (real == nullptr)
        std::abort();
    if (const char *dir = std::getenv("CEPHFS_FAIL_EACH"))
        walk(dir);
    if (std::atexit(report) != 0)
        std::abort();
    inside = true;
    try {
        const int result = real(cmount, id);
        inside = false;
        return result;
    } catch (...) {
        // On to the probe, as it would come from the library itself.
        inside = false;
        throw;
    }
}

}  // extern "C"
