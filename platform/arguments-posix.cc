#include "arguments.h"

ProgramArguments::ProgramArguments(int argc, char* argv[])
    : values_(argv, argv + argc)
{
}
