// Stand-in for libcephfs.so.2: its ceph_create returns the value a test puts in
// CEPHFS_STANDIN_RESULT (or throws, for "bad_alloc" and "runtime_error", or
// never returns, for "hang", as a library stuck on a dead mount would) and
// appends a line per call to CEPHFS_STANDIN_LOG, so a test can set results the
// real library never gives and see how it was called.

#include <cephfs/libcephfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>

namespace {

int requested_result()
{
    const char *text = std::getenv("CEPHFS_STANDIN_RESULT");
    if (text == nullptr)
        return 0;
    // What the real library's C++ inside lets escape when it cannot go on.
    if (text == std::string_view("bad_alloc"))
        throw std::bad_alloc();
    if (text == std::string_view("runtime_error"))
        throw std::runtime_error("stand-in: broken library");
    if (text == std::string_view("hang")) {
        for (;;)
            pause();
    }
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // A malformed request is a broken test, not a result to pass on.
    if (errno != 0 || end == text || *end != '\0' || value < INT_MIN || value > INT_MAX)
        std::abort();
    return static_cast<int>(value);
}

const char *describe(struct ceph_mount_info **cmount)
{
    if (cmount == nullptr)
        return "null";
    if (reinterpret_cast<std::uintptr_t>(cmount) % alignof(struct ceph_mount_info *) != 0)
        return "misaligned";
    return "writable";
}

}  // namespace

extern "C" int ceph_create(struct ceph_mount_info **cmount, const char *const id)
{
    const char *handle = describe(cmount);
    if (const char *log = std::getenv("CEPHFS_STANDIN_LOG")) {
        // A record that cannot be written would let a test read the wrong story.
        FILE *f = std::fopen(log, "a");
        if (f == nullptr)
            std::abort();
        const int written = id == nullptr
                                ? std::fprintf(f, "ceph_create id=null handle=%s\n", handle)
                                : std::fprintf(f, "ceph_create id=\"%s\" handle=%s\n", id, handle);
        if (std::fclose(f) != 0 || written < 0)
            std::abort();
    }
    // Writing through the address is what the real library does; a bad one faults here.
    static char storage;
    if (handle == std::string_view("writable"))
        *cmount = reinterpret_cast<struct ceph_mount_info *>(&storage);
    return requested_result();
}
