/*
 * Borrows argv uncopied, so argv must outlive the object.
 */
#include "arguments.h"

#include <cstring>

ProgramArguments::ProgramArguments(int argc, char* argv[])
    : count_(argc)
    , values_(argv)
{
}

bool asks_for_help(const char* argument)
{
    // Whole string, case-sensitive: "--Help" gives false.
    return std::strcmp(argument, "--help") == 0;
}
