# Cross build for s390x (Debian's g++-s390x-linux-gnu): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(EDGE_CROSS_TRIPLET s390x-linux-gnu)
set(EDGE_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
