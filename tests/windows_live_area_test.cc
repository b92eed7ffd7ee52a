// The daemon in a live message area on Windows: real programs beside it
// during its pass (windows_area_helper), each doing what the tosser, the
// BBS's readers and the BBS marking messages do, over a few hundred
// messages that all get returned, so that every one of them is replaced.
// What the others saw is checked against what the daemon may do: a
// message's name never leads to nothing and never to anything but its old
// or its new content, a reader is kept out for a moment at most, and a
// writer's update is never lost.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "windows_support.h"

#include <windows.h>

namespace {

constexpr int message_count = 300;

std::string message_name(int number)
{
    return std::to_string(number) + ".MSG";
}

std::string original(int number)
{
    return message_file({.to = "Nobody", .text = "Message " + std::to_string(number) + "\r\n"});
}

// "key value" lines as the helper prints them; "last N M" as last N -> M.
struct Report {
    std::map<std::string, std::string> values;
    std::map<int, std::uint64_t> last;

    explicit Report(const std::string& out)
    {
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::istringstream words(line);
            std::string key;
            words >> key;
            if (key == "last") {
                int number = 0;
                std::uint64_t mark = 0;
                words >> number >> mark;
                last[number] = mark;
            } else {
                std::getline(words >> std::ws, values[key]);
            }
        }
    }
    long number(const std::string& key) const { return std::stol(values.at(key)); }
    double real(const std::string& key) const { return std::stod(values.at(key)); }
};

class LiveArea : public testing::Test {
protected:
    void SetUp() override
    {
        write_file(dir / "USER.BBS", user_file({"Sysop", "Joe Random"}));
        for (int number = 1; number <= message_count; ++number)
            write_file(dir / message_name(number), original(number));
        returned_ = returned_messages();
    }

    // What the daemon makes of each message when nothing else runs: a pass
    // over a copy of the area.
    static std::vector<std::string> returned_messages()
    {
        const TempDir quiet;
        write_file(quiet / "USER.BBS", user_file({"Sysop", "Joe Random"}));
        for (int number = 1; number <= message_count; ++number)
            write_file(quiet / message_name(number), original(number));
        const RunResult result = run_program(DAEMON_PATH, {"-uUSER.BBS", "-a"}, quiet.path());
        if (result.status != 0)
            throw std::runtime_error("the quiet pass failed");
        std::vector<std::string> returned(message_count + 1);
        for (int number = 1; number <= message_count; ++number)
            returned[number] = read_file(quiet / message_name(number));
        return returned;
    }

    // Starts each helper, waits until it works, runs the daemon's pass,
    // then stops the helpers: their reports, in order.
    std::vector<Report> pass_beside(const std::vector<std::vector<std::string>>& helpers)
    {
        StopSignal stop;
        std::vector<std::unique_ptr<RunningProgram>> running;
        for (const auto& args : helpers) {
            std::vector<std::string> full = args;
            full.insert(full.begin() + 1, stop.name());
            running.push_back(
                std::make_unique<RunningProgram>(WINDOWS_AREA_HELPER_PATH, full, dir.path()));
            if (running.back()->next_line() != "ready")
                throw std::runtime_error("a helper did not start");
        }
        daemon_ = run_program(DAEMON_PATH, {"-uUSER.BBS", "-a"}, dir.path());
        stop.raise();
        std::vector<Report> reports;
        for (auto& program : running) {
            const RunResult helper = program->finish();
            if (helper.status != 0)
                throw std::runtime_error("a helper failed");
            reports.emplace_back(helper.out);
        }
        return reports;
    }

    // The messages whose rewrite the daemon reported as failed, by the
    // lines of its pass; each other line must be a return.
    std::vector<bool> failed_rewrites() const
    {
        std::vector<bool> failed(message_count + 1);
        std::istringstream lines(daemon_.out);
        std::string line;
        int returns = 0;
        const std::string failure_head = "Cannot reopen ";
        while (std::getline(lines, line)) {
            if (line == "-mail to \"Nobody\" returned to sender\r") {
                ++returns;
                continue;
            }
            const int number =
                line.rfind(failure_head, 0) == 0
                    ? static_cast<int>(std::strtol(line.c_str() + failure_head.size(), nullptr, 10))
                    : 0;
            if (number >= 1 && number <= message_count
                && line == "Cannot reopen " + message_name(number) + " for write!\r")
                failed[static_cast<std::size_t>(number)] = true;
            else
                ADD_FAILURE() << "unexpected line: " << line;
        }
        EXPECT_EQ(returns, message_count);
        return failed;
    }

    TempDir dir;
    std::vector<std::string> returned_;
    RunResult daemon_;
};

// A tosser that takes every free number, and two readers that read every
// message over and over, while each message is replaced. On a rewrite that
// moved the old file aside for a moment, the tosser took the name (21, 29
// and 11 messages left under a temporary name in three runs), the readers
// found it missing, and a held message's right to delete refused fopen
// (about 470 times in a pass).
TEST_F(LiveArea, ANameNeverLosesItsMessageAndReadersGetIn)
{
    const std::string count = std::to_string(message_count);
    const std::string with_new = std::to_string(message_count + 50);
    const std::vector<Report> reports =
        pass_beside({{"tosser", with_new}, {"fopen", count}, {"sopen", count}});
    EXPECT_EQ(daemon_.status, 0);
    const std::vector<bool> failed = failed_rewrites();

    // Every message under its own name, old or new, and nothing else but
    // the tosser's new ones: no temporary file is left.
    std::vector<std::string> expected_names = {"USER.BBS"};
    for (int number = 1; number <= message_count + 50; ++number)
        expected_names.push_back(message_name(number));
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(directory_names(dir.path()), expected_names);
    for (int number = 1; number <= message_count; ++number) {
        EXPECT_EQ(read_file(dir / message_name(number)),
                  failed[number] ? original(number) : returned_[number])
            << number;
    }
    const Report& tosser = reports[0];
    EXPECT_EQ(tosser.values.at("created"), [] {
        std::string numbers;
        for (int number = message_count + 1; number <= message_count + 50; ++number)
            numbers += (numbers.empty() ? "" : " ") + std::to_string(number);
        return numbers;
    }()) << "the tosser took a message's name";

    for (const Report* reader : {&reports[1], &reports[2]}) {
        EXPECT_EQ(reader->number("missing"), 0);
        EXPECT_EQ(reader->number("torn"), 0);
        // Renamed into place by its handle, a new message is kept from
        // readers until that handle closes: a moment.
        EXPECT_LT(reader->real("longest"), 20.0) << "ms refused";
    }
    std::printf("%d rewrites given up; readers refused %ld and %ld times in %ld and %ld opens, "
                "at most %.2f and %.2f ms\n",
                static_cast<int>(std::count(failed.begin(), failed.end(), true)),
                reports[1].number("refused"), reports[2].number("refused"),
                reports[1].number("opens"), reports[2].number("opens"), reports[1].real("longest"),
                reports[2].real("longest"));
}

// The BBS marking messages read, each header written in place, while every
// message is replaced. A writer kept out of every held message makes the
// daemon give up a rewrite only when it gets in between the hold's end and
// the rename. A hold that let writers in had most rewrites given up (about
// 245 of 300), each mark being seen at the last check; a last look that
// compared the file's identity and not its state lost 1 mark in about
// 90,000. A mark is lost now only when the writer opens, writes and closes
// the message within the two calls between that last look and the rename:
// none in over 100,000 marks here, rare enough for CI to ask for none in
// the 8,000 or so of one pass. FIDOMAIL_MARKER_PASSES repeats the pass for
// a longer measurement.
TEST_F(LiveArea, AWriterMarkingHeadersLosesNoMarkAndIsKeptOutOfHeldMessages)
{
    const int passes = [] {
        const char* wanted = std::getenv("FIDOMAIL_MARKER_PASSES");
        return wanted ? std::max(1, std::atoi(wanted)) : 1;
    }();
    long writes = 0;
    int lost = 0;
    for (int pass = 0; pass < passes; ++pass) {
        if (pass > 0) {
            for (int number = 1; number <= message_count; ++number)
                write_file(dir / message_name(number), original(number));
        }
        const std::vector<Report> reports =
            pass_beside({{"writer", std::to_string(message_count)}});
        EXPECT_EQ(daemon_.status, 0);
        const std::vector<bool> failed = failed_rewrites();
        const Report& writer = reports[0];
        for (int number = 1; number <= message_count; ++number) {
            SCOPED_TRACE(number);
            std::string now = read_file(dir / message_name(number));
            ASSERT_GE(now.size(), 190u);
            const auto written = writer.last.find(number);
            std::uint64_t mark = 0;
            std::memcpy(&mark, now.data() + 176, sizeof mark);
            if (written != writer.last.end() && mark != written->second)
                ++lost;
            // Apart from the mark: the old content or the new.
            std::string expected = failed[number] ? original(number) : returned_[number];
            if (written != writer.last.end())
                now.replace(176, 8, expected, 176, 8);
            EXPECT_EQ(now, expected);
        }
        const auto given_up = std::count(failed.begin(), failed.end(), true);
        EXPECT_LE(given_up, message_count / 20) << "rewrites given up";
        writes += writer.number("writes");
        std::printf("%ld marks written, %ld opens refused; %d rewrites given up\n",
                    writer.number("writes"), writer.number("refused"), static_cast<int>(given_up));
    }
    EXPECT_EQ(lost, 0) << "marks lost of " << writes;
    std::printf("%d passes: %ld marks written, %d lost\n", passes, writes, lost);
}

// Antivirus scanners, the search indexer and backups open a file for a
// moment and share nothing. The daemon's hold, refused at first, goes a few
// milliseconds later; before it tried again, the message was left alone as
// one being written.
TEST(LiveAreaRetry, AMessageHeldForAMomentIsTriedAgain)
{
    const TempDir area;
    write_file(area / "USER.BBS", user_file({"Sysop"}));
    write_file(area / "1.MSG", original(1));
    const HANDLE file =
        ::CreateFileW(std::filesystem::path(area / "1.MSG").wstring().c_str(), GENERIC_READ, 0,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Let go 30 ms after the daemon has started its pass, which it does by
    // taking the area's lock: it reaches the message at once.
    std::atomic<bool> done = false;
    std::thread scanner([&] {
        const std::wstring lock = std::filesystem::path(area / ".fidomail-lock").wstring();
        while (::GetFileAttributesW(lock.c_str()) == INVALID_FILE_ATTRIBUTES && !done)
            ::Sleep(1);
        ::Sleep(30);
        ::CloseHandle(file);
    });
    const RunResult result = run_program(DAEMON_PATH, {"-uUSER.BBS", "-a"}, area.path());
    done = true;
    scanner.join();
    EXPECT_EQ(result.out, console_lines("-mail to \"Nobody\" returned to sender\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(read_file(area / "1.MSG"), original(1));
}

// Another program removes, moves or marks the message while the daemon
// rewrites it, at every moment from the temporary file's first appearance
// on, trying again at once while the system refuses. A removed message must
// stay removed, a moved one moved with no returned copy under the old name,
// and a mark must stay in the message.
//
// A move is never duplicated: one made in the last moment before the rename
// is found by the old file's identity afterwards, and the returned copy is
// taken out again. A remove or a mark that another program opens, makes and
// closes within that moment itself, between the daemon's last open of the
// name and its rename (two calls of the system, which no Win32 call closes),
// still loses: the removed message comes back, the mark goes under the
// returned content. Such a remove was kept out by the daemon's exclusive
// open and tried again at once, so the longer that open, the more get in:
// it asks only what the system answers at once. Measured in three runs side
// by side on a busy machine: 7 of 4,749 removes brought back (1 in 678;
// 29 of 4,878 when the open asked the file's identity too, which wine asks
// of its mount manager, the two daemons taking turns on each pass), no mark
// of 6,413 lost, no move of 6,170 duplicated. So CI can't ask for none:
// the bound allows 4 in the 70 passes of each kind, about 6 %, which a rate
// of 1 in 100 exceeds about once in 1,000 runs, and 1 in 65 (the worst
// single run measured before) once in 250; the replace that held the message again
// sharing delete brought back about 13 in 100 removes, which it catches 19
// times in 20. The protections have tests of their own that make the
// other program act at that moment every time (windows_test); this one
// shows the rates with real processes. FIDOMAIL_RACE_PASSES sets the passes
// of each kind for a longer measurement.
TEST(LiveAreaRemoval, AMessageRemovedMovedOrMarkedDuringItsRewriteStaysSo)
{
    const int passes = [] {
        const char* wanted = std::getenv("FIDOMAIL_RACE_PASSES");
        return wanted ? std::atoi(wanted) : 70;
    }();
    const char* const kinds[] = {"remove", "move", "mark"};
    std::map<std::string, int> done;
    std::map<std::string, int> lost;  // brought back, duplicated, mark gone
    for (int pass = 0; pass < 3 * passes; ++pass) {
        const std::string kind = kinds[pass % 3];
        const TempDir area;
        write_file(area / "USER.BBS", user_file({"Sysop"}));
        write_file(area / "1.MSG", original(1));
        StopSignal stop;
        // From 0 to 6 ms after the temporary file appeared, in steps of 250 us.
        const std::string delay = std::to_string(pass / 3 % 25 * 250);
        RunningProgram helper(WINDOWS_AREA_HELPER_PATH, {kind, stop.name(), delay}, area.path());
        ASSERT_EQ(helper.next_line(), "ready");
        const RunResult daemon = run_program(DAEMON_PATH, {"-uUSER.BBS", "-a"}, area.path());
        stop.raise();
        const Report report(helper.finish().out);
        ASSERT_EQ(daemon.status, 0);
        if (report.number("done") != 1)
            continue;
        ++done[kind];
        const bool there = file_exists(area / "1.MSG");
        const bool kept = kind == "remove" ? !there
                          : kind == "move"
                              ? !there && file_exists(area / "1.SAV")
                              : there && read_file(area / "1.MSG").substr(176, 8) == "RACEMARK";
        if (!kept) {
            ++lost[kind];
            std::printf("%s %s us after the temporary file appeared: lost\n", kind.c_str(),
                        delay.c_str());
        }
    }
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        std::printf("%s: %d of %d passes made it during the rewrite; %d undone\n", kind, done[kind],
                    passes, lost[kind]);
        EXPECT_GE(done[kind], passes * 9 / 10) << "they came too late to tell";
    }
    EXPECT_EQ(lost["move"], 0) << "moved messages duplicated";
    const int bound = std::max(4, passes / 15);
    EXPECT_LE(lost["remove"], bound) << "removed messages brought back";
    EXPECT_LE(lost["mark"], bound) << "marks lost";
}

}  // namespace
