// cephfs-probe: report whether libcephfs can create a client handle for client.admin.

#include <cephfs/libcephfs.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <new>

// The catch below needs the C++ runtime: its personality routine, its catch
// entry points, the unwinder's resume and bad_alloc's type. Referred to weakly,
// they do not make the linker name libstdc++ and libgcc_s as the probe's own
// (under --as-needed it names only what a strong reference needs), so the
// loader searches for every symbol in the order it does for any C program bound
// to the library, not through two more libraries ahead of all that libcephfs
// loads. They still bind at start-up, to the runtime that libcephfs loads.
asm(".weak __gxx_personality_v0\n"
    ".weak __cxa_begin_catch\n"
    ".weak __cxa_end_catch\n"
    ".weak _Unwind_Resume\n"
    ".weak _ZTISt9bad_alloc");

// The library's status is the whole report, so it goes to stdout untouched and
// the exit status stays 0; callers read the number, not the exit code.
// The handle is left open on purpose: this is a one-shot probe and the
// process's end is its release.
int main(int /*argc*/, char * /*argv*/[])
{
    const char id[] = "client.admin";
    struct ceph_mount_info *cmount;
    // A reader that has gone or a file size limit must make a write fail
    // quietly, not kill the process with a signal the caller would read as a
    // crash. That holds for the library's own warnings on stderr while it
    // builds the handle, and for the number written at exit.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    int result;
    try {
        result = ceph_create(&cmount, id);
    } catch (const std::bad_alloc &) {
        // The library throws when it cannot allocate its context; that is its
        // ENOMEM, and the caller is owed a number, not an abort.
        result = -ENOMEM;
    }
    std::printf("%d", result);
    return 0;
}
