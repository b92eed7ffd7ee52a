// hdrdump run as a user runs it: in a directory of message files, its whole
// standard output and exit status compared.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.h"

namespace {

// Runs hdrdump as a separate program in a temporary directory and compares its output and exit
// status with text built from known header values. The tests write message files there and make it
// the program's working directory, so that bare names resolve inside it. One builder makes the
// expected reports with plain newlines, and console_lines adapts them just before the comparison.
// It takes the name as typed, because the report's first line must echo that. Each test makes its
// own directory, so no file carries over.
std::string report(const std::string& name, const std::string& to, const std::string& from,
                   const std::string& subject, const std::string& date, int times)
{
    return "The fido-formatted mail message header to " + name + " is:\nTo: " + to
           + "\nFrom: " + from + "\nRe: " + subject + "\nDate: " + date + "\nRead "
           + std::to_string(times) + " times\n";
}

const std::string first = message_file({.from = "Ann Other",
                                        .to = "Joe Random",
                                        .subject = "Lunch",
                                        .date = "01 Jan 90  12:00:00",
                                        .timesRead = 2});
const std::string second = message_file({.from = "Sysop",
                                         .to = "All",
                                         .subject = "News",
                                         .date = "02 Feb 91  08:30:00",
                                         .timesRead = 0});
// The values repeat those of the message above by hand: a change to one needs the same change
// here.
const std::string first_report =
    report("1.MSG", "Joe Random", "Ann Other", "Lunch", "01 Jan 90  12:00:00", 2);

// One command line and its expected result, with the output as it stands before console_lines.
struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    int status;
};

TEST(Hdrdump, TakesTheLastFileNameAndSkipsDashArguments)
{
    TempDir dir;
    // The two messages differ in each field reported, so the output shows which file was read.
    write_file(dir / "1.MSG", first);
    write_file(dir / "2.MSG", second);
    const std::string second_report =
        report("2.MSG", "All", "Sysop", "News", "02 Feb 91  08:30:00", 0);
    // A leading dash drops an argument even if the rest names a file: "-2.MSG" leaves no name, so
    // 1.MSG is read. An empty argument has no dash and counts as a name; being last it beats
    // 2.MSG, hence the two spaces in its error line.
    const Case cases[] = {
        {"no arguments: 1.MSG", {}, first_report, 0},
        {"one name", {"2.MSG"}, second_report, 0},
        {"two names: the second", {"1.MSG", "2.MSG"}, second_report, 0},
        {"dash arguments before and after", {"-x", "2.MSG", "-v", "-"}, second_report, 0},
        {"only dash arguments", {"-2.MSG", "-"}, first_report, 0},
        {"name as typed",
         {"./2.MSG"},
         report("./2.MSG", "All", "Sysop", "News", "02 Feb 91  08:30:00", 0),
         0},
        {"missing file", {"3.MSG"}, "Error: 3.MSG not found\n", 1},
        {"empty argument", {"2.MSG", ""}, "Error:  not found\n", 1},
        {"directory", {"."}, "Error: . not found\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult run = run_program(HDRDUMP_PATH, c.args, dir.path());
        EXPECT_EQ(run.out, console_lines(c.out));
        // Holds for the failing cases too: their error line belongs on standard output.
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, c.status);
    }
}

TEST(Hdrdump, ReportsWhateverTheFileHolds)
{
    std::string long_file = message_file({.to = "Long", .text = std::string(6000, 'T')});
    // Text fills its fields to the last byte, 36, 36, 72 and 20, so a reader looking for a NUL
    // would run on into the next field. The count's bytes FF FF must come out as -1, which makes
    // it a signed 16-bit number.
    std::string unterminated = message_file({.from = std::string(36, 'F'),
                                             .to = std::string(36, 'T'),
                                             .subject = std::string(72, 'S'),
                                             .date = std::string(20, 'D'),
                                             .timesRead = -1});
    // The cut at 80 keeps 8 bytes of the subject, which starts at 36 + 36 = 72: "Lunch" survives,
    // while the date reads as empty and the count as 0.
    const struct {
        const char* what;
        std::string bytes;
        std::string out;
    } cases[] = {
        {"empty file", "", report("1.MSG", "", "", "", "", 0)},
        {"cut inside the subject", first.substr(0, 80),
         report("1.MSG", "Joe Random", "Ann Other", "Lunch", "", 0)},
        {"longer than the buffer", long_file,
         report("1.MSG", "Long", "Ann Other", "Hello", "22 Dec 26  10:00:00", 3)},
        {"fields without NUL, read count FF FF", unterminated,
         report("1.MSG", std::string(36, 'T'), std::string(36, 'F'), std::string(72, 'S'),
                std::string(20, 'D'), -1)},
        {"largest read count", message_file({.timesRead = 32767}),
         report("1.MSG", "Sysop", "Ann Other", "Hello", "22 Dec 26  10:00:00", 32767)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "1.MSG", c.bytes);
        const RunResult run = run_program(HDRDUMP_PATH, {}, dir.path());
        EXPECT_EQ(run.out, console_lines(c.out));
        // Even an empty or cut file counts as success.
        EXPECT_EQ(run.status, 0);
    }
}

TEST(Hdrdump, TakesAFileNameOfAnyLength)
{
    TempDir dir;
    std::string name;
    // Four levels of 61 characters and a file name of 204 make a path of 448, beyond the classic
    // Windows limit of 260, while each part stays below the usual 255. Parents are made first.
    for (int level = 0; level < 4; ++level) {
        name += std::string(60, 'd' + level) + "/";
        ASSERT_TRUE(make_directory(dir / name));
    }
    name += std::string(200, 'm') + ".MSG";
    write_file(dir / name, first);
    const RunResult run = run_program(HDRDUMP_PATH, {name}, dir.path());
    EXPECT_EQ(run.out, console_lines(report(name, "Joe Random", "Ann Other", "Lunch",
                                            "01 Jan 90  12:00:00", 2)));
    EXPECT_EQ(run.status, 0);
}

TEST(Hdrdump, RefusesWhatIsNoRegularFile)
{
    TempDir dir;
    ASSERT_TRUE(make_directory(dir / "DIR.MSG"));
    // The console device counts like the null device on Windows; elsewhere
    // "CON" is just a missing file.
    std::vector<std::string> names = {"DIR.MSG", null_device, "CON"};
    // Opening a fifo to read normally blocks until a writer comes, and none does here, so a plain
    // open would hang the test.
    if (!windows_platform) {
        ASSERT_TRUE(make_fifo(dir / "FIFO.MSG"));
        names.push_back("FIFO.MSG");
    }
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const RunResult run = run_program(HDRDUMP_PATH, {name}, dir.path());
        EXPECT_EQ(run.out, console_lines("Error: " + name + " not found\n"));
        EXPECT_EQ(run.status, 1);
    }
}

TEST(Hdrdump, AnUnreadableFileCannotBeOpened)
{
    if (windows_platform)
        GTEST_SKIP() << "no other user to run as under wine; windows_test holds the file instead";
    // Root reads files whatever their mode, so the refusal shows only when the program runs as
    // another user.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to drop to another user";
    TempDir dir;
    write_file(dir / "1.MSG", first);
    ASSERT_EQ(::chmod((dir / "1.MSG").c_str(), 0600), 0);
    const RunResult run = run_program(HDRDUMP_PATH, {}, dir.path(), {.as_nobody = true});
    EXPECT_EQ(run.out, console_lines("Error: 1.MSG not found\n"));
    EXPECT_EQ(run.status, 1);
}

TEST(Hdrdump, FollowsASymbolicLinkGivenOnTheCommandLine)
{
    TempDir dir;
    write_file(dir / "1.MSG", first);
    // The target is relative to the link's own directory. The report must show the link's name
    // with the target's contents.
    if (!make_symbolic_link("1.MSG", dir / "LINK.MSG")) {
        ASSERT_TRUE(windows_platform);
        GTEST_SKIP() << "wine makes no symbolic links";
    }
    const RunResult run = run_program(HDRDUMP_PATH, {"LINK.MSG"}, dir.path());
    EXPECT_EQ(run.out, console_lines(report("LINK.MSG", "Joe Random", "Ann Other", "Lunch",
                                            "01 Jan 90  12:00:00", 2)));
}

TEST(Hdrdump, AReportThatCantBeWrittenIsNoSuccess)
{
    TempDir dir;
    write_file(dir / "1.MSG", first);
    const RunResult run = run_program(HDRDUMP_PATH, {}, dir.path(), {.output_file = full_device});
    // The message itself is readable, so the failure can come only from the output. Buffered
    // output may report such an error only when flushed.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
}

}  // namespace
