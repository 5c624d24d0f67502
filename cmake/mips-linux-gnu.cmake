# Cross build for the module's processor: 32-bit big-endian MIPS, with
# Debian's g++-mips-linux-gnu. Test programs run under qemu-mips (Debian's
# qemu-user) with the cross sysroot as its library prefix, both when ctest
# runs them and when gtest_discover_tests lists their tests at build time.
#
# Debian has no mips packages of the outside libraries (OpenSSL, jsoncpp,
# libcurl, libbson, libmosquitto), so BRIDGED_MIPS_PREFIX names where
# scripts/deps installed them built with this compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

set(BRIDGED_MIPS_SYSROOT /usr/mips-linux-gnu)
if(NOT BRIDGED_MIPS_PREFIX)
  if(DEFINED ENV{BRIDGED_MIPS_PREFIX})
    set(BRIDGED_MIPS_PREFIX $ENV{BRIDGED_MIPS_PREFIX})
  else()
    set(BRIDGED_MIPS_PREFIX /opt/bridged-cross/mips-linux-gnu)
  endif()
endif()
set(CMAKE_FIND_ROOT_PATH ${BRIDGED_MIPS_SYSROOT} ${BRIDGED_MIPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config (libmosquitto) looks only in the prefix.
set(ENV{PKG_CONFIG_LIBDIR} ${BRIDGED_MIPS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The C library from the sysroot, the outside libraries from the prefix.
# G_SLICE=always-malloc: the emulator's code translator allocates through
# GLib's slice allocator, whose lock another thread may hold when a program
# with threads forks; the child then waits on it forever before its exec
# (seen in a test that runs shell commands). GLib's plain malloc path is
# reset by the C library at fork.
set(CMAKE_CROSSCOMPILING_EMULATOR env G_SLICE=always-malloc qemu-mips -L ${BRIDGED_MIPS_SYSROOT}
    -E LD_LIBRARY_PATH=${BRIDGED_MIPS_PREFIX}/lib)
# What the tests run in place of ldd: the device's dynamic loader listing.
set(BRIDGED_CROSS_LDD ${CMAKE_CROSSCOMPILING_EMULATOR} ${BRIDGED_MIPS_SYSROOT}/lib/ld.so.1 --list)

# OpenSSL's 64-bit atomics are library calls on 32-bit MIPS.
set(CMAKE_C_STANDARD_LIBRARIES "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")

# 64-bit file offsets and inode numbers, as the device's C library always
# has them; without it, readdir and stat of the 32-bit ABI fail with
# EOVERFLOW on the build machine's file systems (64-bit inodes and
# directory cookies).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
