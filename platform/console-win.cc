// The console on Windows: standard output in text mode, so each "\n" ends
// a line with CR LF; names, kept in UTF-8, in the console's code page.
#include "console.h"

#include <cstdio>

#include <windows.h>

#include "names-win.h"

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

// The code page of the console the lines go to, or the ANSI code page
// where the process has none (its output is then a file or a pipe).
unsigned console_code_page()
{
    const UINT code_page = ::GetConsoleOutputCP();
    return code_page != 0 ? code_page : ::GetACP();
}

}  // namespace

Console& standard_output()
{
    static StandardOutput console;
    return console;
}

std::string display_name(std::string_view name)
{
    return to_code_page(name, console_code_page());
}

// The C runtime gives the arguments in the ANSI code page.
std::string path_from_argument(const char* argument)
{
    return from_code_page(argument, ::GetACP());
}
