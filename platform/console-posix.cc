// How names are shown on POSIX systems: as the bytes they are.
#include "console.h"

std::string display_name(std::string_view name)
{
    return std::string(name);
}

std::string path_from_argument(const char* argument)
{
    return argument;
}
