// The console on POSIX systems: standard output as it is, names as bytes.
#include "console.h"

#include <cstdio>

namespace {

class StandardOutput final : public Console {
public:
    // Each line goes out at once: a log of a pass that is killed keeps every
    // line the pass printed.
    void print(std::string_view text) override
    {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
};

}  // namespace

Console& standard_output()
{
    static StandardOutput console;
    return console;
}

std::string display_name(std::string_view name)
{
    return std::string(name);
}

std::string path_from_argument(const char* argument)
{
    return argument;
}
