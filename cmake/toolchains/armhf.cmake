# Cross build for armhf (Debian's g++-arm-linux-gnueabihf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(EDGE_CROSS_TRIPLET arm-linux-gnueabihf)
set(EDGE_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
