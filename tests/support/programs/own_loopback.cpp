// own_loopback PROGRAM [ARGS...]: runs PROGRAM in a network namespace of its own with only
// loopback, up. A test that connects takes the core's preferred ports 10808/10809 (or holds
// them to see the fallback); in here they are the test's alone, whatever else on the machine
// (an installed client, another test run) listens on them. Everything the test starts, the
// display and bus of tests/support/gui-run included, lives in the same namespace.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "support/netns.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: own_loopback PROGRAM [ARGS...]\n");
        return 2;
    }
    try {
        support::enter_own_loopback();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "own_loopback: no network namespace of its own: %s\n", e.what());
        return 1;
    }
    ::execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
