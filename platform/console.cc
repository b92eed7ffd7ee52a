// Standard output, the same on every platform: the C library's text mode
// ends each line the platform's way (CR LF on Windows).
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
