// The daemon's three settings, taken from the built-in defaults and the
// command line; there is no other configuration.
#pragma once

#include <cstddef>
#include <string>

#ifdef _WIN32
inline constexpr const char* default_user_file_path = "\\fido\\USER.BBS";
inline constexpr const char* default_alias_file_path = "\\fido\\ALIASES.BBS";
#else
inline constexpr const char* default_user_file_path = "/fido/USER.BBS";
inline constexpr const char* default_alias_file_path = "/fido/ALIASES.BBS";
#endif
inline constexpr const char* default_daemon_name = "Mailer Daemon";

// The longest daemon name: what a name field of a message holds.
inline constexpr std::size_t daemon_name_limit = 35;

// Printed for an option with any other letter, with the three built-in
// defaults in this order, whatever the command line set.
inline constexpr const char* usage_text =
    "Usage: daemon [-uUserfile] [-aAliasfile] [<daemon name>]\n"
    "       -u default: %s\n"
    "       -a default: %s\n"
    "       <name> default: %s\n"
    "       <name> can be multiple words\n"
    " Current working directory *.MSG files are processed by this program.\n";

// Printed for the command line "--version" alone, with the release's version.
inline constexpr const char* version_line = "daemon (fidomail) %s\n";
extern const char* const daemon_version;

// On standard error, before exit status 3: a check that no input can fail.
inline constexpr const char* internal_error_line =
    "daemon: internal error: the daemon name is not joined at its end\n";

struct DaemonSettings {
    std::string userFilePath;   // the user file, searched for addressees
    std::string aliasFilePath;  // the alias file; empty: no alias file
    std::string daemonName;     // at most 35 characters, maybe empty
};

extern DaemonSettings settings;

// What a command line asks of the daemon. Only a command line of one
// argument alone may ask for anything but a pass: "--help" (on Windows "/?"
// too) for the usage text, "--version" for the version line. Any other keeps
// its meaning, "--help" beside other arguments included: an option with
// another letter, which prints the usage text, and the pass runs.
enum class Request { pass, usage, version };
Request command_line_request(int argc, const char* const argv[]);

// Prints the usage text, with the built-in defaults, on standard output.
void print_usage();

// Sets `settings` from the defaults and the arguments (argv[0] is the
// program). "-u" and "-a" take the rest of their argument as a path, used
// whole; other words are joined by blanks into the daemon name, which is then
// cut to 35 characters. Any other option prints the usage text and parsing
// goes on.
void parse_arguments(int argc, const char* const argv[]);
