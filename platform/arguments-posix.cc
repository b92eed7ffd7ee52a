/*
 * Keeps argc and the argv pointer itself, copying nothing, so the array must outlive the object.
 */
#include "arguments.h"

ProgramArguments::ProgramArguments(int argc, char* argv[])
    : count_(argc)
    , values_(argv)
{
}
