// Preloaded into the probe: lets the real ceph_create make the handle, then
// writes the name the library gave it to the file named by CEPHFS_HANDLE_NAME,
// so a test can show what the library makes of the probe's id. Not every
// release lets "name" itself be read, but every one expands the $name
// meta-variable in a setting; client_mountpoint is read only by a mount,
// which the probe never makes.

#include <cephfs/libcephfs.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" int ceph_create(struct ceph_mount_info **cmount, const char *const id)
{
    using create_fn = int (*)(struct ceph_mount_info **, const char *);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's only form
    const auto real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "ceph_create"));
    if (real == nullptr)
        std::abort();
    const int result = real(cmount, id);
    char name[256] = "";
    const char *path = std::getenv("CEPHFS_HANDLE_NAME");
    // A name that cannot be read or written would let the test read the wrong story.
    if (path == nullptr || result != 0 || ceph_conf_set(*cmount, "client_mountpoint", "$name") != 0 ||
        ceph_conf_get(*cmount, "client_mountpoint", name, sizeof name) != 0)
        std::abort();
    FILE *f = std::fopen(path, "w");
    if (f == nullptr || std::fputs(name, f) < 0 || std::fclose(f) != 0)
        std::abort();
    return result;
}
