// Preloaded into the probe: fails exactly one memory allocation made while the
// real ceph_create runs, the one numbered CEPHFS_FAIL_ALLOCATION (from 1), so a
// test can walk every allocation the library makes. With the number unset or
// 0 nothing fails, and the count of allocations is written to
// CEPHFS_ALLOCATION_COUNT at exit.

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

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

void report()
{
    const char *path = std::getenv("CEPHFS_ALLOCATION_COUNT");
    if (path == nullptr)
        return;
    // A count that cannot be written would send the test down the wrong walk.
    FILE *f = std::fopen(path, "w");
    if (f == nullptr || std::fprintf(f, "%ld\n", seen.load()) < 0 || std::fclose(f) != 0)
        std::abort();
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
    if (const char *text = std::getenv("CEPHFS_FAIL_ALLOCATION"))
        fail_at = std::strtol(text, nullptr, 10);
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
