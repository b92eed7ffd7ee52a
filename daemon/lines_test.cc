// What the daemon says when memory or descriptors run out, on the file
// system in memory: memory that runs out at any moment of the run ends it
// with its line, every message wholly old or wholly new, no temporary file
// left and nothing held; a lack of descriptors is named where it stops a step.

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rewrites.h"
#include "routing.h"
#include "run_on_test_file_system.h"
#include "support.h"
#include "virtual_file_system.h"

namespace {

const std::vector<std::string> users = {"Sysop", "Joe Random", "Ann Other"};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    return lines;
}

// The calls that take memory on the real platform: each makes an object for
// the file it opens, and the listing makes its names.
bool allocates(const std::string& operation)
{
    return operation == "open_to_read" || operation == "open_to_hold" || operation == "create_file"
           || operation == "list_directory" || operation == "lock_directory";
}

TEST(OutOfMemory, AtAnyMomentEndsTheRunWithEveryFileWhole)
{
    // Enough mail to strangers and to a nickname that the group fills and
    // is finished more than once.
    std::map<std::string, std::string> originals;
    std::map<std::string, std::string> routed;
    std::map<std::string, std::string> line_of;
    for (int i = 0; i < 80; ++i) {
        const std::string name = std::to_string(100 + i) + ".MSG";
        if (i % 5 == 0) {
            originals[name] = message_file({.to = "Joey"});
            routed[name] = originals[name];
            put_name(routed[name], 36, "Joe Random");
        } else {
            const std::string to = "Stranger " + std::to_string(i);
            originals[name] = message_file({.to = to});
            routed[name] = returned_message(originals[name]);
            line_of[name] = returned_message_line(to);
        }
    }
    std::set<std::string> every_line;
    for (const auto& [name, line] : line_of)
        every_line.insert(line);
    // A message left alone in the middle of a group: its line waits for the
    // rewrites before it.
    const std::string too_long_name = "120a.MSG";
    originals[too_long_name] = message_file({.to = "Nobody", .text = std::string(5000, 't')});
    routed[too_long_name] = originals[too_long_name];
    const std::string too_long_warning = format_line(too_long_line, too_long_name.c_str());
    every_line.insert(too_long_warning);

    bool completed = false;
    for (std::size_t failing = 1; !completed; ++failing) {
        SCOPED_TRACE("memory runs out at the allocating call " + std::to_string(failing));
        VirtualFileSystem fs;
        fs.put("USER.BBS", user_file(users));
        fs.put("ALIASES.BBS", "\"Joe Random\" \"Joey\"\r\n");
        for (const auto& [name, bytes] : originals)
            fs.put(name, bytes);
        std::size_t seen = 0;
        bool too_long_read = false;
        fs.before = [&](const VirtualFileSystem::Call& call) {
            if (!allocates(call.operation) || ++seen != failing) {
                too_long_read = too_long_read || call.path == too_long_name;
                return;
            }
            // A new file that the platform made, then found no memory for
            // its object: left on the disk, owned by nobody.
            if (call.operation == "create_file")
                fs.put(call.path, "");
            throw std::bad_alloc();
        };
        const Outcome run = run_on(fs, {"-uUSER.BBS", "-aALIASES.BBS"});
        fs.before = nullptr;

        const std::vector<std::string> lines = lines_of(run.out);
        std::set<std::string> printed(lines.begin(), lines.end());
        if (seen < failing) {
            completed = true;
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(printed, every_line);
        } else {
            EXPECT_EQ(run.status, 1);
            ASSERT_FALSE(lines.empty());
            const std::string& last = lines.back();
            EXPECT_TRUE(last == memory_line || last == directory_memory_line
                        || last == format_line(alias_memory_line, "ALIASES.BBS"))
                << last;
            printed.erase(last);
            // A line of the pass is never lost with the rewrites it waited for.
            EXPECT_EQ(printed.count(too_long_warning) == 1, too_long_read);
        }
        EXPECT_EQ(lines.size(), printed.size() + (completed ? 0 : 1)) << "a line printed twice";
        for (const auto& [name, original] : originals) {
            SCOPED_TRACE(name);
            const std::string now = fs.content(name);
            EXPECT_TRUE(now == original || now == routed.at(name));
            const auto line = line_of.find(name);
            if (line != line_of.end()) {
                // The line of a return says that the return was stored, on
                // the disk: a power cut now doesn't take it back.
                EXPECT_EQ(printed.count(line->second) == 1, now == routed.at(name));
                if (printed.count(line->second) == 1) {
                    EXPECT_EQ(fs.after_power_cut(false)[name], routed.at(name));
                }
            }
        }
        std::vector<std::string> names{"ALIASES.BBS", "USER.BBS"};
        for (const auto& [name, bytes] : originals)
            names.push_back(name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(fs.names(), names);
        EXPECT_EQ(fs.open_files(), 0u);
        if (HasFailure())
            break;
    }
}

TEST(OutOfMemory, WithoutTheLockLeavesAnotherDaemonsTemporaryFile)
{
    // Where the area couldn't be locked, a file named like a temporary one
    // may be another daemon's rewrite in progress: a run that ends for want
    // of memory removes none.
    VirtualFileSystem fs;
    fs.can_lock = false;
    fs.put("USER.BBS", user_file(users));
    fs.put(".rewrite-Zzz999", "another daemon's new content");
    for (int i = 0; i < 10; ++i)
        fs.put(std::to_string(i) + ".MSG", message_file({.to = "Stranger"}));
    std::size_t seen = 0;
    fs.before = [&](const VirtualFileSystem::Call& call) {
        if (call.operation == "open_to_hold" && ++seen == 5)
            throw std::bad_alloc();
    };
    const Outcome run = run_on(fs, {"-uUSER.BBS", "-a"});
    fs.before = nullptr;
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with(memory_line)) << run.out;
    EXPECT_EQ(fs.content(".rewrite-Zzz999"), "another daemon's new content");
}

TEST(NoDescriptor, IsNamedWhereItStopsAStep)
{
    const std::string original = message_file({.to = "Nobody"});
    const struct {
        const char* what;
        std::string operation;  // the call that finds no descriptor free
        std::string path;
        std::string out;
        int status;
    } cases[] = {
        {"the user file at start", "open_to_read", "USER.BBS",
         "Error: Too many open files to read USER.BBS\n", 1},
        {"the listing", "list_directory", "",
         "Error: Too many open files to read the current directory\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualFileSystem fs;
        fs.put("USER.BBS", user_file(users));
        fs.put("ALIASES.BBS", "");
        fs.put("1.MSG", original);
        fs.fault = [&](const VirtualFileSystem::Call& call) {
            return call.operation == c.operation && call.path == c.path ? Fault::exhausted
                                                                        : Fault::none;
        };
        const Outcome run = run_on(fs, {"-uUSER.BBS", "-aALIASES.BBS"});
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(fs.content("1.MSG"), original);
    }
}

}  // namespace
