// Where the programs' console lines go, how a file's name is shown in them,
// and how a path comes from the command line (console-posix.cc,
// console-win.cc).
#pragma once

#include <string>
#include <string_view>

class Console {
public:
    virtual ~Console() = default;
    // Prints `text` as it is; each "\n" ends a line the platform's way.
    virtual void print(std::string_view text) = 0;
};

// The process's standard output.
Console& standard_output();

// A file name as the programs keep it, in the form the console shows.
// Names are kept as the file system gives them (on Windows in UTF-8, so that
// no name is lost whatever the code page); the bytes of a message's header
// are printed as they are and never pass through here.
std::string display_name(std::string_view name);

// A path given on the command line, in the form the programs keep names in
// (on Windows, from the code page of the command line to UTF-8).
std::string path_from_argument(const char* argument);
