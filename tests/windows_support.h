// What the Windows tests need besides support.h: programs that run beside
// the daemon while it runs, as the BBS, the mailer and the tosser do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

// A program started in `directory` with `args`, standard input empty and
// standard error discarded, running until finish().
class RunningProgram {
public:
    RunningProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& directory);
    // Ends the program if it still runs.
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // The next line of its standard output, without the line end; "" once
    // the output has ended.
    std::string next_line();
    // Waits until it ends: the rest of its standard output, and its status.
    RunResult finish();

private:
    std::intptr_t process_ = 0;
    std::intptr_t output_ = 0;  // the read end of its standard output
    std::string unread_;
    bool finished_ = false;
};

// Runs `program` as run_program does, but with a console of its own, as
// cmd and the Task Scheduler give one, and standard output redirected into
// `output_file`, whose content is the result's output.
RunResult run_with_console(const std::string& program, const std::vector<std::string>& args,
                           const std::string& directory, const std::string& output_file);

// A named signal that the test raises and the programs beside the daemon
// wait for: a manual-reset event of the session.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    const std::string& name() const { return name_; }
    void raise();

private:
    std::string name_;
    std::intptr_t event_ = 0;
};
