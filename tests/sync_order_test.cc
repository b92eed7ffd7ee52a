// The order in which a real daemon puts a group of rewrites on the disk,
// seen from outside the process by strace: every writeback started, then
// each new file's data synced, then the names swapped in one step, then the
// directory's names synced, before the pass lets go of the area.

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
    std::string kind;  // start, wait, exchange, directory sync, lock removed
    std::string name;  // the temporary file's, for the first three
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

std::vector<Call> calls_of(const std::string& trace, const std::string& directory)
{
    std::vector<Call> calls;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t open = line.find('(');
        if (open == std::string::npos || line.find(" = 0") == std::string::npos)
            continue;
        std::string call = line.substr(0, open);
        call = call.substr(call.rfind(' ') + 1);  // after strace's process number
        const std::string arguments = line.substr(open + 1);
        if (call == "sync_file_range")
            calls.push_back({"start", traced_name(arguments)});
        else if (call == "fdatasync")
            calls.push_back({"wait", traced_name(arguments)});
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

std::vector<std::string> names_of(const std::vector<Call>& calls, const std::string& kind)
{
    std::vector<std::string> names;
    for (const Call& call : calls) {
        if (call.kind == kind)
            names.push_back(call.name);
    }
    std::sort(names.begin(), names.end());
    return names;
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

TEST(SyncOrder, DataThenSwapThenNamesForAGroupOfReturns)
{
    const std::string strace = find_strace();
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    char* real = ::realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string directory = real;
    std::free(real);
    write_file(dir / "USER.BBS", user_file(users));
    std::vector<std::string> originals;
    for (int i = 1; i <= 3; ++i) {
        originals.push_back(message_file({.from = "Sysop", .to = "Stranger " + std::to_string(i)}));
        write_file(dir / (std::to_string(i) + ".MSG"), originals.back());
    }
    const std::string trace_file = dir / "trace.txt";
    const RunResult run =
        run_program(strace,
                    {"-f", "-y", "-qq", "-o", trace_file, "-E", no_leak_check_when_traced(), "-e",
                     "trace=sync_file_range,fdatasync,fsync,rename,renameat,renameat2,unlink",
                     DAEMON_PATH, "-uUSER.BBS", "-a"},
                    dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.out, returned_message_line("Stranger 1") + returned_message_line("Stranger 2")
                           + returned_message_line("Stranger 3"));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(read_file(dir / (std::to_string(i) + ".MSG")),
                  returned_message(originals[static_cast<std::size_t>(i - 1)]));
    }

    const std::string trace = read_file(trace_file);
    const std::vector<Call> calls = calls_of(trace, directory);
    // Each of the three new files is started, waited for and swapped in.
    const std::vector<std::string> started = names_of(calls, "start");
    ASSERT_EQ(started.size(), 3u) << trace;
    for (const std::string& name : started)
        EXPECT_TRUE(name.starts_with(".rewrite-")) << trace;
    EXPECT_EQ(names_of(calls, "wait"), started) << trace;
    EXPECT_EQ(names_of(calls, "exchange"), started) << trace;
    EXPECT_EQ(names_of(calls, "rename"), std::vector<std::string>{}) << trace;
    // In that order, all of each before the first of the next.
    EXPECT_LT(last_of(calls, "start"), first_of(calls, "wait")) << trace;
    EXPECT_LT(last_of(calls, "wait"), first_of(calls, "exchange")) << trace;
    EXPECT_LT(last_of(calls, "exchange"), first_of(calls, "directory sync")) << trace;
    // And the directory synced while the area is still locked.
    EXPECT_LT(first_of(calls, "directory sync"), first_of(calls, "lock removed")) << trace;
    EXPECT_LT(first_of(calls, "lock removed"), calls.size()) << trace;
}

}  // namespace
