# Shared part of the cross toolchain files: Debian's cross compilers (g++-TRIPLET) and qemu-user to
# run what they build. Each toolchain file sets EDGE_CROSS_TRIPLET and EDGE_CROSS_QEMU first.
#
# Libraries come from one of two places:
#  - multiarch packages (dpkg --add-architecture ARCH; apt-get install libssl-dev:ARCH ...), which
#    the cross compiler finds in /usr/include/TRIPLET and /usr/lib/TRIPLET by itself;
#  - a directory the Debian packages of the target were unpacked into (dpkg -x), named by the
#    environment variable EDGE_CROSS_LIBS at configure time, for a target whose packages cannot be
#    installed next to the host's (scripts/cross does this for s390x).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${EDGE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${EDGE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${EDGE_CROSS_TRIPLET})

# The C library and C++ runtime of the cross compiler live in /usr/TRIPLET.
set(EDGE_CROSS_RUNTIME /usr/${EDGE_CROSS_TRIPLET})
if(DEFINED ENV{EDGE_CROSS_LIBS})
  set(EDGE_CROSS_LIBS "$ENV{EDGE_CROSS_LIBS}" CACHE PATH "Unpacked target packages" FORCE)
endif()

set(CMAKE_FIND_ROOT_PATH ${EDGE_CROSS_RUNTIME} /)
set(EDGE_CROSS_PKG_DIRS /usr/lib/${EDGE_CROSS_TRIPLET}/pkgconfig /usr/share/pkgconfig)
if(EDGE_CROSS_LIBS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${EDGE_CROSS_LIBS})
  set(EDGE_CROSS_LIBDIR ${EDGE_CROSS_LIBS}/usr/lib/${EDGE_CROSS_TRIPLET})
  # Ahead of the host's /usr/include, whose arch-independent headers the compiler also searches.
  set(EDGE_CROSS_FLAGS "-isystem ${EDGE_CROSS_LIBS}/usr/include/${EDGE_CROSS_TRIPLET} -isystem ${EDGE_CROSS_LIBS}/usr/include")
  set(CMAKE_C_FLAGS_INIT "${EDGE_CROSS_FLAGS}")
  set(CMAKE_CXX_FLAGS_INIT "${EDGE_CROSS_FLAGS}")
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${EDGE_CROSS_LIBDIR} -Wl,-rpath-link,${EDGE_CROSS_LIBDIR} -Wl,-rpath-link,${EDGE_CROSS_LIBS}/lib/${EDGE_CROSS_TRIPLET}")
  endforeach()
  set(EDGE_CROSS_PKG_DIRS ${EDGE_CROSS_LIBDIR}/pkgconfig ${EDGE_CROSS_LIBS}/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${EDGE_CROSS_LIBS})
endif()
# pkg-config must see the target's .pc files only, never the host's.
string(REPLACE ";" ":" EDGE_CROSS_PKG_PATH "${EDGE_CROSS_PKG_DIRS}")
set(ENV{PKG_CONFIG_LIBDIR} ${EDGE_CROSS_PKG_PATH})
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and the test discovery run the target's programs through qemu-user.
find_program(EDGE_CROSS_QEMU_BIN ${EDGE_CROSS_QEMU})
# The cross compiler's own C library comes first: a multiarch libc6:ARCH of another version in
# /lib/TRIPLET does not match the loader of /usr/TRIPLET.
set(EDGE_CROSS_LD_PATH ${EDGE_CROSS_RUNTIME}/lib)
if(EDGE_CROSS_LIBS)
  string(APPEND EDGE_CROSS_LD_PATH ":${EDGE_CROSS_LIBDIR}:${EDGE_CROSS_LIBS}/lib/${EDGE_CROSS_TRIPLET}")
endif()
if(EDGE_CROSS_QEMU_BIN)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EDGE_CROSS_QEMU_BIN} -L ${EDGE_CROSS_RUNTIME}
      -E LD_LIBRARY_PATH=${EDGE_CROSS_LD_PATH})
endif()
