// cephfs-probe: report whether libcephfs can create a client handle for client.admin.

#include <cephfs/libcephfs.h>

#include <cstdio>

// The library's status is the whole report, so it goes to stdout untouched and
// the exit status stays 0; callers read the number, not the exit code.
// The handle is left open on purpose: this is a one-shot probe and the
// process's end is its release.
int main(int /*argc*/, char * /*argv*/[])
{
    const char id[] = "client.admin";
    struct ceph_mount_info *cmount;
    const int result = ceph_create(&cmount, id);
    std::printf("%d", result);
    return 0;
}
