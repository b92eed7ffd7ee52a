/*
 * Runs a program under strace in a child process and lets a test follow the trace live through a
 * fifo. The constructor sets up fifo, pipes and child; wait_for_any() then takes lines from the
 * fifo until one matches, and finish() gathers the output and reaps strace. They share the
 * descriptors and pending_, so the waiting has to come before finish(), which gives the
 * descriptors up.
 */
#include "traced_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

bool strace_available()
{
    // The shell exits with 127 where it finds no strace, so 0 means that it was found and ran.
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

TracedRun::TracedRun(const std::string& program, const std::vector<std::string>& args,
                     const std::string& directory, const std::vector<std::string>& strace_options)
{
    const std::string fifo = trace_dir_ / "trace";
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    // Opened before strace opens it for writing, so that neither waits.
    trace_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int out_pipe[2], err_pipe[2];
    if (trace_ < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    // The option goes last, so that it wins over an earlier one: abort_on_error=1 becomes
    // ASAN_OPTIONS=abort_on_error=1:detect_leaks=0.
    const std::string no_leak_check =
        "ASAN_OPTIONS=" + std::string(sanitizer_options ? sanitizer_options : "")
        + ":detect_leaks=0";
    std::vector<std::string> words = {"strace", "-qq", "-o", fifo, "-E", no_leak_check};
    words.insert(words.end(), strace_options.begin(), strace_options.end());
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    // These point into the strings of `words`, which must not change any more before execvp().
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    std::fflush(nullptr);
    strace_ = ::fork();
    if (strace_ < 0)
        throw std::runtime_error("fork failed");
    if (strace_ == 0) {
        const int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // The child can report a failure only by its exit code, which finish() returns as the
        // status: 126 for the directory, 127 for strace.
        if (::chdir(directory.c_str()) != 0)
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The write ends are closed here by now; with a copy left open, finish() would never read the
    // end of the output.
    out_ = out_pipe[0];
    err_ = err_pipe[0];
}

TracedRun::~TracedRun()
{
    // After finish() strace is reaped and its process number may belong to another process, so
    // nothing is killed then.
    if (!finished_) {
        ::kill(strace_, SIGKILL);
        const pid_t traced = program_pid();
        if (traced > 0)
            ::kill(traced, SIGKILL);
        finish();
    }
}

std::string TracedRun::wait_for(std::string_view text)
{
    return wait_for_any({text});
}

// Lines that don't match are dropped on the way, so a later call can't find them: wait for calls
// in the order the program makes them.
std::string TracedRun::wait_for_any(const std::vector<std::string_view>& texts)
{
    const auto holds = [&](const std::string& line) {
        return std::any_of(texts.begin(), texts.end(), [&](std::string_view text) {
            return line.find(text) != std::string::npos;
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (holds(line))
                return line;
        }
        // A call that is held back is printed before its end: a line that
        // has no end yet counts too.
        if (holds(pending_)) {
            // The part is taken out of pending_, so the rest of the line, such as ") = 0", is
            // later looked at as a line of its own.
            std::string line;
            line.swap(pending_);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || trace_ < 0)
            return "";
        pollfd ready{trace_, POLLIN, 0};
        // A timeout or a signal goes round again, and the check of the deadline above decides.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = ::read(trace_, chunk, sizeof chunk);
        if (got > 0) {
            pending_.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            // No writer yet, or strace has ended: the fifo says the same.
            siginfo_t ended{};
            // WNOWAIT leaves the ended strace to be reaped by finish(). While it still runs,
            // WNOHANG returns 0 and si_pid stays 0.
            if (::waitid(P_PID, static_cast<id_t>(strace_), &ended, WEXITED | WNOHANG | WNOWAIT)
                    == 0
                && ended.si_pid == strace_)
                return "";
            ::usleep(1000);
        }
    }
}

// Looks through /proc for a child of strace, up to 1000 times a millisecond apart, as strace may
// not have started the program yet.
pid_t TracedRun::program_pid() const
{
    const pid_t parent = strace_;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        DIR* processes = ::opendir("/proc");
        if (!processes)
            return -1;
        pid_t found = -1;
        while (const dirent* entry = ::readdir(processes)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            // "pid (name) state ppid ...": the name may hold blanks.
            const std::size_t close = line.rfind(')');
            // A process that ended meanwhile gives an empty line and is passed over.
            if (close == std::string::npos)
                continue;
            char state = 0;
            int ppid = 0;
            // "42 (my prog) S 7" gives state S and parent 7. The search for ')' runs from the end,
            // since a name may hold one too.
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2
                && ppid == parent)
                found = pid;
        }
        ::closedir(processes);
        if (found > 0)
            return found;
        ::usleep(1000);
    }
    return -1;
}

RunResult TracedRun::finish()
{
    RunResult result;
    // The program's output ends when it and strace have ended; the trace
    // is read meanwhile, so that strace never waits on a full fifo.
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {trace_, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 3, 100) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            // What is read from the trace (i == 2) fits none of these branches and is dropped.
            if (got > 0 && i < 2)
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            else if (got == 0 && i == 2)
                ::usleep(1000);  // no writer yet, or no more
            else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                // poll() passes over a negative descriptor, and the loop ends once both outputs
                // have one.
                fds[i].fd = -1;
            }
        }
    }
    if (fds[2].fd >= 0)
        ::close(fds[2].fd);
    trace_ = out_ = err_ = -1;
    int status = 0;
    while (::waitpid(strace_, &status, 0) < 0 && errno == EINTR) {
    }
    finished_ = true;
    // strace ends as its program did: exit code 3 gives 3, death by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
