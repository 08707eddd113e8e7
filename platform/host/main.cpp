// Plays the part of the runtime's GUI start-up: hands WinMain what Windows
// would and exits with what it returns.

#include <cstdio>
#include <string>

#include "platform/host/standin.h"

int main(int argc, char** argv) {
    std::string error;
    if (!standin::Reset(error)) {
        std::fprintf(stderr, "fenola-setup: %s\n", error.c_str());
        return 64;
    }
    std::printf("Simulated drive C: is %s\n", standin::DriveRoot().c_str());

    std::string commandLine;  // what follows the program's name
    for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
    static char module;
    return WinMain(reinterpret_cast<HINSTANCE>(&module), nullptr, &commandLine[0], SW_SHOWDEFAULT);
}
