// A program run under strace, for the tests of what other programs do at a
// chosen moment of a real run: strace slows a call down or makes it fail
// (its -e inject options), and prints each traced call as the program
// enters it, so the test waits for that line and acts while the call is
// held back, every time at the same point of the run. POSIX only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "support.h"

// Whether strace can be run here.
bool strace_available();

class TracedRun {
public:
    // Starts `program` with `args` in `directory` under strace with
    // `strace_options` (-e trace=... and -e inject=...), standard input
    // empty. A daemon built with the sanitizers looks for no leaks, which
    // it can't while traced.
    TracedRun(const std::string& program, const std::vector<std::string>& args,
              const std::string& directory, const std::vector<std::string>& strace_options);
    ~TracedRun();
    TracedRun(const TracedRun&) = delete;
    TracedRun& operator=(const TracedRun&) = delete;

    // The next line of the trace that holds `text` (or any of `texts`), at
    // most 10 seconds away; "" when the trace ended or the time ran out
    // first.
    std::string wait_for(std::string_view text);
    std::string wait_for_any(const std::vector<std::string_view>& texts);

    // The traced program itself (not strace), for signals; -1 when it
    // can't be found.
    pid_t program_pid() const;

    // Waits for the run to end: the program's output and exit status.
    RunResult finish();

private:
    TempDir trace_dir_;
    pid_t strace_ = -1;
    int trace_ = -1;  // the read end of the fifo strace writes to
    int out_ = -1;
    int err_ = -1;
    std::string pending_;  // of the trace, read but not yet looked at
    bool finished_ = false;
};
