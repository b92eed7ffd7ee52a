// The daemon when the process runs out of memory or of file descriptors,
// under real limits (ulimit -v, ulimit -n): each lack is said for what it is,
// and every message file stays whole.

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const std::vector<std::string> users = {"Sysop", "Joe Random", "Ann Other"};
const std::string memory_line = "Error: Not enough memory, the pass ends here\n";

[[maybe_unused]] std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    return lines;
}

// A message area whose pass fills groups of rewrites: mail to strangers,
// returned, and mail to a nickname of a user, readdressed.
struct Area {
    std::map<std::string, std::string> originals;
    std::map<std::string, std::string> routed;  // what each holds after a whole pass
    std::map<std::string, std::string> returned_line_of;
    std::string user_file_bytes = user_file(users);
    std::string alias_file = "\"Joe Random\" \"Joey\"\r\n";

    explicit Area(int count)
    {
        for (int i = 0; i < count; ++i) {
            const std::string name = std::to_string(i) + ".MSG";
            const std::string text(1500 + static_cast<std::size_t>(i) * 7 % 2000,
                                   static_cast<char>('a' + i % 26));
            if (i % 4 == 0) {
                originals[name] = message_file({.to = "Joey", .text = text});
                routed[name] = originals[name];
                put_name(routed[name], 36, "Joe Random");
            } else {
                const std::string to = "Stranger " + std::to_string(i);
                originals[name] = message_file({.to = to, .text = text});
                routed[name] = returned_message(originals[name]);
                returned_line_of[name] = returned_message_line(to);
            }
        }
    }

    void write_into(const TempDir& dir) const
    {
        write_file(dir / "USER.BBS", user_file_bytes);
        write_file(dir / "ALIASES.BBS", alias_file);
        for (const auto& [name, bytes] : originals)
            write_file(dir / name, bytes);
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> all{"ALIASES.BBS", "USER.BBS"};
        for (const auto& [name, bytes] : originals)
            all.push_back(name);
        std::sort(all.begin(), all.end());
        return all;
    }
};

const std::vector<std::string> area_args = {"-uUSER.BBS", "-aALIASES.BBS"};

TEST(Memory, RunningOutAnywhereEndsThePassWithEveryFileWhole)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limits leave";
#else
    const Area area(150);
    std::set<std::string> every_returned_line;
    for (const auto& [name, line] : area.returned_line_of)
        every_returned_line.insert(line);

    // The limits go up from where the program can't even be loaded to where
    // its pass completes, a page or so at a time: on the way, memory runs
    // out at start, in the listing, in the group and in the look-ups.
    bool started = false;
    int ended_early = 0;
    int completed = 0;
    for (std::size_t limit = 2u << 20; limit < (64u << 20) && completed < 3;
         limit += started ? 4096 : 65536) {
        TempDir dir;
        area.write_into(dir);
        const RunResult result =
            run_program(DAEMON_PATH, area_args, dir.path(), {.memory_limit = limit});
        if (result.status == 127)
            continue;  // the dynamic loader found no room for the libraries
        if (!started) {
            // Back a little, and up again in small steps.
            started = true;
            limit -= 65536;
            continue;
        }
        SCOPED_TRACE("address space of " + std::to_string(limit) + " bytes");
        EXPECT_EQ(result.err, "");
        ASSERT_TRUE(result.status == 0 || result.status == 1) << result.status;
        const std::vector<std::string> lines = lines_of(result.out);
        std::set<std::string> printed(lines.begin(), lines.end());
        if (result.status == 0) {
            ++completed;
            EXPECT_EQ(printed, every_returned_line);
            EXPECT_EQ(lines.size(), every_returned_line.size());
        } else {
            ++ended_early;
            ASSERT_FALSE(lines.empty());
            const std::string& last = lines.back();
            EXPECT_TRUE(last == memory_line
                        || last == "Error: Not enough memory to read the current directory\n"
                        || last == "Error: Not enough memory for the aliases of ALIASES.BBS\n")
                << last;
            printed.erase(last);
            for (const std::string& line : printed)
                EXPECT_EQ(every_returned_line.count(line), 1u) << line;
        }
        // Every message wholly old or wholly new; every line it printed
        // names a return that was stored; nothing else left in the area.
        for (const auto& [name, original] : area.originals) {
            SCOPED_TRACE(name);
            const std::string now = read_file(dir / name);
            EXPECT_TRUE(now == original || now == area.routed.at(name));
            const auto line = area.returned_line_of.find(name);
            if (line != area.returned_line_of.end() && printed.count(line->second)) {
                EXPECT_EQ(now, area.routed.at(name));
            }
        }
        EXPECT_EQ(directory_names(dir.path()), area.names());
        if (HasFailure())
            break;
    }
    EXPECT_TRUE(started) << "the daemon never started, even in 64 MB";
    EXPECT_GT(ended_early, 0) << "no limit made memory run out";
    EXPECT_EQ(completed, 3) << "no limit let the pass complete";
#endif
}

// The process's limit of open files, as `ulimit -n` sets it, for one run.
[[maybe_unused]] RunResult run_with_open_files(int limit, const TempDir& dir,
                                               const std::vector<std::string>& args)
{
    std::vector<std::string> shell_args = {
        "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"", DAEMON_PATH};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    return run_program("/bin/sh", shell_args, dir.path());
}

TEST(Descriptors, ALackOfThemIsNamedWhereItStopsAStep)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime opens files of its own, which the limits don't leave";
#else
    // From the lowest limit of open files on, each one more. A file is
    // opened with two descriptors for an instant (its place, then the file
    // itself): the first limit that loads the program leaves too few for
    // the user file at start; the next, with the lock holding one for the
    // whole pass, too few for the message; the next too few for the user
    // file while the message is held; and the next is enough.
    const std::string original = message_file({.to = "Nobody"});
    const struct {
        std::string out;
        int status;
        bool is_returned;
    } expected[] = {
        {"Error: Too many open files to read USER.BBS\n", 1, false},
        {"Error: 1.MSG not found\n", 0, false},
        {"Error: Too many open files to read USER.BBS\n", 0, false},
        {returned_message_line("Nobody"), 0, true},
    };
    std::size_t next = 0;
    for (int limit = 3; limit < 32 && next < std::size(expected); ++limit) {
        SCOPED_TRACE("at most " + std::to_string(limit) + " open files");
        TempDir dir;
        write_file(dir / "USER.BBS", user_file(users));
        write_file(dir / "1.MSG", original);
        const RunResult result = run_with_open_files(limit, dir, {"-uUSER.BBS", "-a"});
        if (next == 0 && result.status == 127)
            continue;  // too few to load the program's libraries
        // One limit may show the same as the one before: the process may
        // have been given a descriptor or two besides its standard ones.
        if (next > 0 && result.out == expected[next - 1].out)
            --next;
        EXPECT_EQ(result.out, expected[next].out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, expected[next].status);
        EXPECT_EQ(read_file(dir / "1.MSG"),
                  expected[next].is_returned ? returned_message(original) : original);
        EXPECT_EQ(directory_names(dir.path()), (std::vector<std::string>{"1.MSG", "USER.BBS"}));
        ++next;
    }
    EXPECT_EQ(next, std::size(expected));
#endif
}

}  // namespace
