// Entry point and run loop (placeholder until the run frame lands).
#include <cstdio>

int zenk_main(int argc, char* argv[])
{
    (void)argc;
    (void)argv;
    std::printf("zenk\n");
    return 0;
}
