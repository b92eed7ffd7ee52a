// The arguments in UTF-16 from the system (GetCommandLineW), split as the
// C runtime splits them (CommandLineToArgvW).
#include "arguments.h"

#include <cstring>
#include <deque>

#include <windows.h>

#include <shellapi.h>

#include "names-win.h"

namespace {

// Each argument in the two forms, for the life of the process: argv's
// strings must stay where they are.
struct Argument {
    std::string typed;  // UTF-8, as the system gave it
    std::string shown;  // the ANSI code page, '?' for what it lacks
};
std::deque<Argument> arguments;

}  // namespace

ProgramArguments::ProgramArguments(int argc, char* argv[])
{
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) {
        count_ = argc;  // as the C runtime gave them
        values_ = argv;
        return;
    }
    for (int i = 0; i < count; ++i) {
        std::string typed = utf8_from_wide(wide[i]);
        std::string shown = to_code_page(typed, ::GetACP());
        arguments.push_back({std::move(typed), std::move(shown)});
        made_.push_back(arguments.back().shown.c_str());
    }
    ::LocalFree(wide);
    count_ = static_cast<int>(made_.size());
    values_ = made_.data();
}

bool typed_argument(const char* argument, std::string& typed)
{
    for (const Argument& each : arguments) {
        const char* start = each.shown.c_str();
        if (argument < start || argument > start + each.shown.size())
            continue;
        const auto offset = static_cast<std::size_t>(argument - start);
        // The part before is the option's ASCII letters, the same bytes in
        // both forms.
        for (std::size_t i = 0; i < offset; ++i) {
            if (static_cast<unsigned char>(start[i]) >= 0x80)
                return false;
        }
        typed = each.typed.substr(offset);
        return true;
    }
    return false;
}

bool asks_for_help(const char* argument)
{
    return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "/?") == 0;
}
