# SPDX-License-Identifier: MIT
# Cross-build for the device (32-bit Arm, hard float) with Debian's cross toolchain
# (crossbuild-essential-armhf) and the armhf GLib of multiarch (libglib2.0-dev:armhf);
# scripts/install-armhf installs them, and qemu-user to run what is built.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(GEO_CROSS_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${GEO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GEO_CROSS_TRIPLET}-g++)
# Multiarch keeps the armhf libraries in /usr/lib/arm-linux-gnueabihf beside the host's, so
# find_library() looks there; the cross toolchain finds its own headers and libc.
set(CMAKE_LIBRARY_ARCHITECTURE ${GEO_CROSS_TRIPLET})

# pkg-config must read the armhf .pc files only: the host's would hand over the host's
# library directory and an include directory with the host's glibconfig.h.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${GEO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Runs the Arm programs on the build machine. Cached, so that a host build's tests can read it
# from this build's cache. The loader and libc come from multiarch (libc6:armhf, always the
# host libc's version), not from the cross toolchain's /usr/arm-linux-gnueabihf: that loader
# can be of another build than the multiarch libc that GLib pulls in, and the two together
# crash in the first pthread_create (GDBus starts a thread).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /
  CACHE STRING "Command that runs the built Arm programs on the build machine")
