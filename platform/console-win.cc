// How names are shown on Windows: kept in UTF-8, printed in the console's
// code page; and how a path comes from the command line, as it was typed.
#include "console.h"

#include <windows.h>

#include "names-win.h"

namespace {

// The code page of the console the lines go to, or the ANSI code page
// where the process has none (its output is then a file or a pipe).
unsigned console_code_page()
{
    const UINT code_page = ::GetConsoleOutputCP();
    return code_page != 0 ? code_page : ::GetACP();
}

}  // namespace

std::string display_name(std::string_view name)
{
    return to_code_page(name, console_code_page());
}

// The argument as typed where it is one of the command line's; else it is
// in the ANSI code page, as the C runtime gives it.
std::string path_from_argument(const char* argument)
{
    std::string typed;
    if (typed_argument(argument, typed))
        return typed;
    return from_code_page(argument, ::GetACP());
}
