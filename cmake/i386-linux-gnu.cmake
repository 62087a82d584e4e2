# 32-bit Intel build on a 64-bit Debian host: Debian's cross compilers for
# i386 (crossbuild-essential-i386) and the i386 libraries of its multiarch
# packages. The cross compilers, not g++-multilib's -m32, because the two
# can't be installed together and the i386 Debian packages are cross-built.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# The large-file interfaces: the old ones fail with EOVERFLOW on a directory
# offset or inode number beyond 32 bits, which the kernel hands to every 64-bit
# process, qemu-i386 running a 32-bit program included.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
