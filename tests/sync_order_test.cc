// The order in which a real daemon puts its groups of rewrites on the
// disk, seen from outside the process by strace: in each group every
// writeback started, then each new file's data synced (by its own
// fdatasync, or all of the group's in one io_uring submission), then the
// names swapped in one step; then the directory's names synced, before the
// pass lets go of the area. And the same where io_uring is refused, as an
// old kernel, the sysctl or a seccomp filter refuses it: each file is then
// synced on its own, and the daemon asks only once.

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support.h"

namespace {

const std::vector<std::string> users = {"Sysop", "Joe Random"};

// The calls of the trace that put data and names on the disk, in order.
struct Call {
    std::string kind;  // start, wait, submit, exchange, rename, directory sync, lock removed,
                       // ring, no ring
    std::string name;  // the temporary file's, for a start, wait, exchange or rename
    long files = 0;    // a submit: how many handed over and waited for, -1 if those differ
};

// The file name in "fd</dir/name>" at the start of `arguments`.
std::string traced_name(const std::string& arguments)
{
    const std::size_t open = arguments.find('<');
    const std::size_t close = arguments.find('>', open);
    if (open == std::string::npos || close == std::string::npos)
        return "";
    const std::string path = arguments.substr(open + 1, close - open - 1);
    return path.substr(path.rfind('/') + 1);
}

// io_uring_enter(fd<...>, TO_SUBMIT, MIN_COMPLETE, FLAGS, ...) = RESULT: the
// number of files when the three agree.
long submitted_files(const std::string& arguments, long result)
{
    std::istringstream fields(arguments.substr(arguments.find(',') + 1));
    long to_submit = -1;
    long min_complete = -1;
    char comma = 0;
    fields >> to_submit >> comma >> min_complete;
    return to_submit == min_complete && to_submit == result ? result : -1;
}

std::vector<Call> calls_of(const std::string& trace, const std::string& directory)
{
    std::vector<Call> calls;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t open = line.find('(');
        const std::size_t equals = line.rfind(" = ");
        if (open == std::string::npos || equals == std::string::npos)
            continue;
        std::string call = line.substr(0, open);
        call = call.substr(call.rfind(' ') + 1);  // after strace's process number
        const std::string arguments = line.substr(open + 1);
        const long result = std::strtol(line.c_str() + equals + 3, nullptr, 10);
        if (call == "io_uring_setup")
            calls.push_back({result >= 0 ? "ring" : "no ring", ""});
        if (result < 0)
            continue;
        if (call == "sync_file_range")
            calls.push_back({"start", traced_name(arguments)});
        else if (call == "fdatasync")
            calls.push_back({"wait", traced_name(arguments)});
        else if (call == "io_uring_enter")
            calls.push_back({"submit", "", submitted_files(arguments, result)});
        else if (call == "fsync" && arguments.find("<" + directory + ">)") != std::string::npos)
            calls.push_back({"directory sync", ""});
        else if (call == "unlink" && arguments.starts_with("\".fidomail-lock\""))
            calls.push_back({"lock removed", ""});
        else if (call.starts_with("rename")) {
            const std::size_t quote = arguments.find('"');
            const std::string from =
                arguments.substr(quote + 1, arguments.find('"', quote + 1) - quote - 1);
            calls.push_back(
                {arguments.find("RENAME_EXCHANGE") != std::string::npos ? "exchange" : "rename",
                 from});
        }
    }
    return calls;
}

// One group as the trace shows it: its starts, then its syncs, then its
// swaps. A start after a sync or a swap begins the next group; anything
// else out of that order is noted.
struct Group {
    std::vector<std::string> started;
    std::vector<std::string> waited;
    std::vector<long> submitted;
    std::vector<std::string> swapped;
    bool in_order = true;
};

std::vector<Group> groups_of(const std::vector<Call>& calls)
{
    std::vector<Group> groups;
    for (const Call& call : calls) {
        const bool start = call.kind == "start";
        if (start
            && (groups.empty() || !groups.back().waited.empty() || !groups.back().submitted.empty()
                || !groups.back().swapped.empty()))
            groups.emplace_back();
        if (groups.empty())
            continue;
        Group& group = groups.back();
        if (start) {
            group.started.push_back(call.name);
        } else if (call.kind == "wait" || call.kind == "submit") {
            group.in_order = group.in_order && group.swapped.empty();
            if (call.kind == "wait")
                group.waited.push_back(call.name);
            else
                group.submitted.push_back(call.files);
        } else if (call.kind == "exchange" || call.kind == "rename") {
            group.swapped.push_back(call.kind == "exchange" ? call.name : "renamed " + call.name);
        }
    }
    for (Group& group : groups) {
        std::sort(group.started.begin(), group.started.end());
        std::sort(group.waited.begin(), group.waited.end());
        std::sort(group.swapped.begin(), group.swapped.end());
    }
    return groups;
}

std::size_t count_of(const std::vector<Call>& calls, const std::string& kind)
{
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.kind == kind; }));
}

// Where the first and the last call of `kind` stand; the size for none.
std::size_t first_of(const std::vector<Call>& calls, const std::string& kind)
{
    return static_cast<std::size_t>(
        std::find_if(calls.begin(), calls.end(), [&](const Call& c) { return c.kind == kind; })
        - calls.begin());
}

std::size_t last_of(const std::vector<Call>& calls, const std::string& kind)
{
    const auto found =
        std::find_if(calls.rbegin(), calls.rend(), [&](const Call& c) { return c.kind == kind; });
    return found == calls.rend() ? calls.size()
                                 : static_cast<std::size_t>(calls.rend() - found) - 1;
}

TEST(SyncOrder, DataThenSwapThenNamesForEachGroupWithOrWithoutIoUring)
{
    const std::string strace = find_strace();
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    // More returns than one group holds (64), so that there are two at
    // least and the second finds io_uring decided.
    constexpr int returns = 70;
    const struct {
        const char* what;
        const char* refusal;  // of io_uring_setup, made by strace; null: none
    } cases[] = {
        {"io_uring as this kernel has it", nullptr},
        {"an old kernel", "ENOSYS"},
        {"the sysctl or a seccomp filter", "EPERM"},
        {"a kernel that refuses the ring's settings", "EINVAL"},
        {"no memory for the ring", "ENOMEM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        char* real = ::realpath(dir.path().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        const std::string directory = real;
        std::free(real);
        write_file(dir / "USER.BBS", user_file(users));
        std::vector<std::string> originals;
        std::string lines;
        for (int i = 1; i <= returns; ++i) {
            const std::string stranger = "Stranger " + std::to_string(i);
            originals.push_back(message_file({.from = "Sysop", .to = stranger}));
            write_file(dir / (std::to_string(i) + ".MSG"), originals.back());
            lines += returned_message_line(stranger);
        }
        const std::string trace_file = dir / "trace.txt";
        std::vector<std::string> arguments = {
            "-f",
            "-y",
            "-qq",
            "-o",
            trace_file,
            "-E",
            no_leak_check_when_traced(),
            "-e",
            "trace=sync_file_range,fdatasync,io_uring_setup,io_uring_enter,fsync,rename,renameat,"
            "renameat2,unlink"};
        if (c.refusal)
            arguments.insert(arguments.end(),
                             {"-e", std::string("inject=io_uring_setup:error=") + c.refusal});
        arguments.insert(arguments.end(), {DAEMON_PATH, "-uUSER.BBS", "-a"});
        const RunResult run = run_program(strace, arguments, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(sorted_lines(run.out), sorted_lines(lines));
        for (int i = 1; i <= returns; ++i) {
            EXPECT_EQ(read_file(dir / (std::to_string(i) + ".MSG")),
                      returned_message(originals[static_cast<std::size_t>(i - 1)]))
                << i;
        }

        const std::string trace = read_file(trace_file);
        const std::vector<Call> calls = calls_of(trace, directory);
        // io_uring is asked for once: given, or refused for the whole pass.
        ASSERT_EQ(count_of(calls, "ring") + count_of(calls, "no ring"), 1u) << trace;
        // Where this machine has io_uring, the daemon uses it; refused, it
        // syncs file by file.
        const bool ring = count_of(calls, "ring") == 1;
        if (c.refusal) {
            EXPECT_FALSE(ring);
        }
        std::size_t rewrites = 0;
        for (const Group& group : groups_of(calls)) {
            rewrites += group.started.size();
            EXPECT_TRUE(group.in_order) << trace;
            for (const std::string& name : group.started)
                EXPECT_TRUE(name.starts_with(".rewrite-")) << trace;
            // Each of the group's new files synced, then swapped in.
            EXPECT_EQ(group.swapped, group.started) << trace;
            if (ring) {
                EXPECT_EQ(group.submitted,
                          std::vector<long>{static_cast<long>(group.started.size())})
                    << trace;
                EXPECT_EQ(group.waited, std::vector<std::string>{}) << trace;
            } else {
                EXPECT_EQ(group.submitted, std::vector<long>{}) << trace;
                EXPECT_EQ(group.waited, group.started) << trace;
            }
        }
        EXPECT_EQ(rewrites, static_cast<std::size_t>(returns)) << trace;
        EXPECT_GE(groups_of(calls).size(), 2u) << trace;
        // The directory synced after the last swap, while the area is still
        // locked.
        EXPECT_LT(last_of(calls, "exchange"), first_of(calls, "directory sync")) << trace;
        EXPECT_LT(first_of(calls, "directory sync"), first_of(calls, "lock removed")) << trace;
        EXPECT_LT(first_of(calls, "lock removed"), calls.size()) << trace;
    }
}

}  // namespace
