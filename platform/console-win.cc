// How names are shown on Windows: kept in UTF-8, printed in the console's
// code page; and how a path comes from the command line, as it was typed.
#include "console.h"

#include <windows.h>

#include "names-win.h"

namespace {

// The code page that the lines are shown in: the console's where standard
// output is a console, and the ANSI code page where it is a file or a pipe,
// as a log is read, whether or not the process has a console besides (cmd
// and the Task Scheduler give it one while it writes into a file).
unsigned console_code_page()
{
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (output != nullptr && output != INVALID_HANDLE_VALUE
        && ::GetFileType(output) == FILE_TYPE_CHAR && ::GetConsoleMode(output, &mode)) {
        const UINT code_page = ::GetConsoleOutputCP();
        if (code_page != 0)
            return code_page;
    }
    return ::GetACP();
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
