// cephfs-probe: report whether libcephfs can create a client handle for client.admin.

#include <cephfs/libcephfs.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <new>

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
