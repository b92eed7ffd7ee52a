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

class ProgramArguments {
public:
    ProgramArguments(int argc, char* argv[]);

    int count() const { return static_cast<int>(values_.size()); }
    const char* const* values() const { return values_.data(); }

private:
    std::vector<const char*> values_;
};
