/* The yardstick: the smallest correct program that does the probe's job, as
 * anyone would write it in C and build it with the compiler's defaults. The
 * benchmark measures the probe against it. */
#include <cephfs/libcephfs.h>
#include <stdio.h>

int main(void)
{
    struct ceph_mount_info *cmount;
    printf("%d", ceph_create(&cmount, "client.admin"));
    return 0;
}
