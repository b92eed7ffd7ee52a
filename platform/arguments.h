// The programs' command-line arguments, as the system gives them. On POSIX
// systems argv is passed through as it is. On Windows the C runtime would
// give argv in the ANSI code page, with look-alikes for what that code page
// lacks (a fullwidth U as U), so a path could name another file: there the
// arguments are taken in UTF-16 from the system, each kept in UTF-8 for the
// paths (path_from_argument finds the original of an argument) and in the
// ANSI code page, with '?' for what it lacks, for everything else.
#pragma once

#include <string>
#include <vector>

// Whether `argument`, standing alone after the program's name, asks for the
// usage text: "--help", and on Windows "/?" too, as Windows programs take it.
bool asks_for_help(const char* argument);

class ProgramArguments {
public:
    ProgramArguments(int argc, char* argv[]);
    ProgramArguments(const ProgramArguments&) = delete;
    ProgramArguments& operator=(const ProgramArguments&) = delete;

    int count() const { return count_; }
    const char* const* values() const { return values_; }

private:
    // argv itself where the system's arguments are used as they are: so
    // nothing is allocated before the daemon has set memory aside for
    // running out of it.
    int count_ = 0;
    const char* const* values_ = nullptr;
    std::vector<const char*> made_;  // where they are made anew (Windows)
};
