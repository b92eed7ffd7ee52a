// For the daemon's tests on the file system in memory: a whole run of the
// daemon on it, and what the run printed and returned.
#pragma once

#include <string>
#include <vector>

#include "routing.h"
#include "support.h"
#include "virtual_file_system.h"

struct Outcome {
    std::string out;
    int status = -1;
};

// Runs the daemon with `args` (by default the user file USER.BBS and no
// alias file) on `fs`.
inline Outcome run_on(VirtualFileSystem& fs,
                      const std::vector<std::string>& args = {"-uUSER.BBS", "-a"})
{
    std::vector<const char*> argv{"daemon"};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    CapturedConsole console;
    Outcome run;
    run.status = run_daemon(static_cast<int>(argv.size()), argv.data(), fs, console);
    run.out = console.printed;
    return run;
}
