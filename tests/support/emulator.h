// Tests that start one of the built programs as a child prefix RYX_TEST_EMULATOR when it is set:
// a cross build's tests run under qemu-user, whose emulated process can start the host's qemu
// but not a foreign binary directly (that would need binfmt_misc). Words are separated by spaces,
// for example "qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib".
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> with_emulator(std::vector<std::string> argv) {
    const char* e = std::getenv("RYX_TEST_EMULATOR");
    if (e == nullptr || *e == '\0') return argv;
    std::vector<std::string> full;
    std::istringstream words(e);
    for (std::string w; words >> w;) full.push_back(w);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}
