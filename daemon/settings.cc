#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arguments.h"
#include "console.h"

DaemonSettings settings;
const char* const daemon_version = FIDOMAIL_VERSION;

namespace {

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[noreturn]] void internal_check_failed()
{
    std::fflush(stdout);
    std::fputs(internal_error_line, stderr);
    std::exit(3);
}

}  // namespace

Request command_line_request(int argc, const char* const argv[])
{
    if (argc != 2)
        return Request::pass;
    if (asks_for_help(argv[1]))
        return Request::usage;
    if (std::strcmp(argv[1], "--version") == 0)
        return Request::version;
    return Request::pass;
}

void print_usage()
{
    std::printf(usage_text, default_user_file_path, default_alias_file_path, default_daemon_name);
}

void parse_arguments(int argc, const char* const argv[])
{
    settings.userFilePath = default_user_file_path;
    settings.aliasFilePath = default_alias_file_path;
    settings.daemonName = default_daemon_name;
    // The joining cursor `cme`: 0 until a non-empty word has been taken, so
    // the first such word replaces the default; afterwards the end of the
    // name built so far, where the next word is appended.
    std::size_t cme = 0;

    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] == '-') {
            const char letter = ascii_lower(argument[1]);
            if (letter == 'a')
                settings.aliasFilePath = path_from_argument(argument + 2);
            else if (letter == 'u')
                settings.userFilePath = path_from_argument(argument + 2);
            else
                print_usage();
            continue;
        }
        if (cme == 0) {
            settings.daemonName = argument;
        } else {
            if (cme != settings.daemonName.size())
                internal_check_failed();
            settings.daemonName += ' ';
            settings.daemonName += argument;
        }
        cme = settings.daemonName.size();
    }
    if (settings.daemonName.size() > daemon_name_limit)
        settings.daemonName.resize(daemon_name_limit);
}
