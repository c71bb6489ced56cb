# Cross-building for arm64 on a Debian system with arm64 added to dpkg:
# Debian's cross compiler, the arm64 -dev packages in their multiarch paths,
# and qemu-user to run what the build made.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Called by name: binfmt_misc may be missing. With -L /, the emulated loader
# finds the arm64 libraries where multiarch put them.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static -L /)
