// Runs one program and reports what it cost: wall time, user and system CPU
// time, and the peak resident memory of the program alone (not of this
// process), from the kernel's account of the finished child.
//
//   run_timed RESULT_FILE PROGRAM [ARGUMENTS...]
//
// Writes "WALL_SECONDS USER_SECONDS SYSTEM_SECONDS PEAK_KIB" as one line to
// RESULT_FILE and ends with the program's exit status (125 when it could not
// be started, 126 when it was killed).

#include <chrono>
#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: run_timed RESULT_FILE PROGRAM [ARGUMENTS...]\n");
        return 125;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("run_timed: fork");
        return 125;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::perror("run_timed: exec");
        _exit(125);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("run_timed: wait4");
        return 125;
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;

    std::FILE* result = std::fopen(argv[1], "w");
    if (!result) {
        std::perror("run_timed: result file");
        return 125;
    }
    std::fprintf(result, "%.6f %.6f %.6f %ld\n", wall.count(), seconds(usage.ru_utime),
                 seconds(usage.ru_stime), usage.ru_maxrss);
    if (std::fclose(result) != 0) {
        std::perror("run_timed: result file");
        return 125;
    }
    if (WIFSIGNALED(status))
        return 126;
    return WEXITSTATUS(status);
}
