# Cross build for mips (Debian's g++-mips-linux-gnu): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips.cmake
set(CMAKE_SYSTEM_PROCESSOR mips)
set(EDGE_CROSS_TRIPLET mips-linux-gnu)
set(EDGE_CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
