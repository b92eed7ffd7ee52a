// The daemon run as an operator runs it: in a message directory, its whole
// standard output, its exit status and the bytes of every file afterwards.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

// The names that count as known in these tests. An addressee spelt exactly like one of them keeps
// its message. "Ann Other" is also the sender in many cases, and "Joe Random" is the user that the
// nickname cases lead to, so changing a name here changes what those tests expect.
const std::vector<std::string> users = {"Sysop", "Joe Random", "Ann Other"};
// A bare "-a" names no alias file and is accepted, so these runs replace no nicknames. Leaving it
// out would make the daemon look for the alias file at its default path and stop there.
const std::vector<std::string> no_alias_file = {"-uUSER.BBS", "-a"};

// The bytes a message file must hold after one return. It takes the whole old file, so calls can
// be nested: returned(returned(x)) is a message returned on two runs, with two notices.
std::string returned(const std::string& original, const std::string& daemon_name = "Mailer Daemon")
{
    return returned_message(original, daemon_name);
}

// The console line for one returned message, before console_lines has been applied. Callers join
// several of these first and pass the sum through console_lines once, just before they compare.
std::string returned_line(const std::string& addressee)
{
    return returned_message_line(addressee);
}

// gtest builds a new fixture object for each TEST_F, so every such test starts in a directory of
// its own that holds just USER.BBS. Cases looped over inside one test share that directory: each
// must overwrite or remove what the one before it left, or the daemon would route that too.
class DaemonPass : public testing::Test {
protected:
    void SetUp() override { put("USER.BBS", user_file(users)); }

    void put(const std::string& name, const std::string& bytes) { write_file(dir / name, bytes); }
    std::string get(const std::string& name) const { return read_file(dir / name); }

    // Runs the daemon with the test's directory as its message area, which is why the arguments
    // can name USER.BBS and ALIASES.BBS without a path. `as_nobody` asks for another user than the
    // test's own, and the tests that set it check first that they run as root.
    RunResult run(const std::vector<std::string>& args = no_alias_file, bool as_nobody = false)
    {
        return run_program(DAEMON_PATH, args, dir.path(), {.as_nobody = as_nobody});
    }

    TempDir dir;
};

// One addressee and its fate. With `is_returned` false the message must keep its bytes and the
// daemon must print nothing at all, so a needless rewrite or a stray warning fails the case too.
struct RoutingCase {
    const char* what;
    std::string to;
    bool is_returned;
};

// Each case in a directory of its own: one message, one run.
void check_routing(const std::vector<RoutingCase>& cases,
                   const std::vector<std::string>& name_words, const std::string& daemon_name)
{
    for (const RoutingCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "USER.BBS", user_file(users));
        const std::string original = message_file({.from = "Ann Other", .to = c.to});
        write_file(dir / "1.MSG", original);
        // The words of the daemon name follow the options as separate arguments, and the daemon
        // joins them with a blank: {"Post", "Master"} is expected to act as "Post Master". An
        // empty list leaves the default name in force, while a list of one empty word sets an
        // empty name.
        std::vector<std::string> args = no_alias_file;
        args.insert(args.end(), name_words.begin(), name_words.end());
        const RunResult result = run_program(DAEMON_PATH, args, dir.path());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        if (c.is_returned) {
            EXPECT_EQ(result.out, console_lines(returned_line(c.to)));
            EXPECT_EQ(read_file(dir / "1.MSG"), returned(original, daemon_name));
        } else {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(read_file(dir / "1.MSG"), original);
        }
        EXPECT_EQ(read_file(dir / "USER.BBS"), user_file(users));
    }
}

// The table pins two kinds of match, both of which heed letter case. The daemon name, the gateway
// keywords and "All" match any addressee that begins with them, so "Alliance Desk" stays but
// "Purolate", one letter short of its keyword, goes back. A user name must match whole: "Joe" and
// "Joe Random " with a blank behind are both strangers. An empty addressee is left alone.
TEST(Routing, DecidesByTheAddresseeAlone)
{
    check_routing(
        {
            {"the daemon", "Mailer Daemon", false},
            {"begins with the daemon name", "Mailer Daemon II", false},
            {"shorter than the daemon name", "Mailer", true},
            {"Telex", "Telex", false},
            {"Telex gateway", "Telex Office", false},
            {"telex in lower case", "telex", true},
            {"Telegram gateway", "Telegram Desk", false},
            {"Internet gateway", "Internet: joe@example", false},
            {"Dialcom gateway", "Dialcom", false},
            {"Purolater gateway", "Purolater Courier", false},
            {"shorter than a keyword", "Purolate", true},
            {"All", "All", false},
            {"begins with All", "Alliance Desk", false},
            {"all in lower case", "all", true},
            {"shorter than All", "Al", true},
            {"known user", "Joe Random", false},
            {"known user in other case", "joe random", true},
            {"known user with a blank behind", "Joe Random ", true},
            {"part of a known name", "Joe", true},
            {"unknown user", "Nobody Here", true},
            {"empty addressee", "", false},
            {"addressee filling its field", std::string(36, 'Z'), true},
        },
        {}, "Mailer Daemon");
}

// A name given on the command line takes the place of the default one and is not added to it, so
// mail to "Mailer Daemon" is then mail to a stranger. The new name still matches as a beginning:
// "Post Masters" stays.
TEST(Routing, UsesTheDaemonNameOfTheCommandLine)
{
    check_routing(
        {
            {"the new daemon name", "Post Master", false},
            {"begins with it", "Post Masters", false},
            {"the default name is nobody now", "Mailer Daemon", true},
        },
        {"Post", "Master"}, "Post Master");
    // An empty daemon name begins every addressee: nothing is touched.
    check_routing({{"unknown user", "Nobody Here", false}, {"lower-case telex", "telex", false}},
                  {""}, "");
}

TEST(Routing, AnAddresseeFillingItsFieldMatchesARecordOfThose36Characters)
{
    // With no NUL in its field, the addressee is its 36 characters.
    const std::string name36(36, 'Z');
    // The look-up must compare whole names even when the field gives no NUL to stop at. A record
    // of 35 Z's is a beginning of the addressee, and one of 37 has the addressee as its beginning;
    // neither may count as a match.
    const struct {
        const char* what;
        std::vector<std::string> records;
        bool is_returned;
    } cases[] = {
        {"record of the 36 characters", {name36}, false},
        {"record of 35 of them", {name36.substr(0, 35)}, true},
        {"record that goes on behind them", {name36 + "Z"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "USER.BBS", user_file(c.records));
        const std::string original = message_file({.to = name36});
        write_file(dir / "1.MSG", original);
        const RunResult result = run_program(DAEMON_PATH, no_alias_file, dir.path());
        EXPECT_EQ(result.out, c.is_returned ? console_lines(returned_line(name36)) : "");
        EXPECT_EQ(read_file(dir / "1.MSG"), c.is_returned ? returned(original) : original);
    }
}

// A file of no bytes has no header to route by. It must be passed over in silence, without a
// warning and without being filled in, and the run still ends with status 0.
TEST_F(DaemonPass, LeavesAnEmptyMessageFileAlone)
{
    put("1.MSG", "");
    const RunResult result = run();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("1.MSG"), "");
}

// The notice goes in front of the old text, and both together may take 4095 characters. The notice
// is 144 characters plus the addressee: 179 for a name of 35, 154 for one of 10. So a 10-character
// name leaves 4095 - 154 = 3941 characters of old text; a text of 3941 is kept whole and one of
// 3942 loses its last character.
TEST_F(DaemonPass, CutsTheOldTextSoTheNewOneFits4095Characters)
{
    const std::string name35(35, 'N');
    const std::string name10 = "Jon Doe 10";
    const struct {
        const char* what;
        std::string to;
        std::size_t old_length;
        std::size_t kept;
    } cases[] = {
        {"35-character addressee, long text", name35, 4000, 4095 - 179},
        {"10 characters, text that just fits", name10, 4095 - 154, 4095 - 154},
        {"10 characters, one character more", name10, 4095 - 153, 4095 - 154},
        {"text of 4095 characters", name10, 4095, 4095 - 154},
        {"empty text", name10, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        // The letters run through the alphabet rather than repeat one character, so a text that
        // was shifted or cut from the wrong end differs from the expected one even when its length
        // is right.
        for (std::size_t i = 0; i < c.old_length; ++i)
            text += static_cast<char>('a' + i % 26);
        const std::string original = message_file({.from = "Ann Other", .to = c.to, .text = text});
        put("1.MSG", original);
        const RunResult result = run();
        EXPECT_EQ(result.out, console_lines(returned_line(c.to)));
        const std::string stored = get("1.MSG");
        const std::string notice = "Addressee \"" + c.to + notice_tail;
        // The header takes 190 bytes and the text runs to the end of the file with no NUL behind
        // it. In the first case that makes 190 + 179 + 3916 = 4285 bytes, in the last 190 + 154 +
        // 0 = 344. This is an ASSERT because substr(190) below throws when the file is shorter
        // than that.
        ASSERT_EQ(stored.size(), 190 + notice.size() + c.kept);
        EXPECT_EQ(stored.substr(190), notice + text.substr(0, c.kept));
        EXPECT_EQ(stored, returned(original));
    }
}

// The two names are written over their 36-byte fields as C strings, so the bytes behind the new
// NUL stay. "Mailer Daemon" and its NUL cover 14 bytes of "Alexander Graham Bell" and leave "am
// Bell" behind them. An empty sender puts a single NUL over the "N" of "Nobody". A sender with no
// NUL in its field is cut to 35 characters, so that the addressee's field ends in one.
TEST_F(DaemonPass, SwapsTheNamesAndKeepsEveryOtherHeaderByte)
{
    const struct {
        const char* what;
        std::string from;
        std::string to;
        // These strings hold NULs in their middle, so the cases build them with an explicit
        // length; without it the literal would end at its first NUL. When you change one, count
        // again: the parts must add up to 36, as 21 + 15 do in the first case.
        std::string new_from_field;  // all 36 bytes
        std::string new_to_field;
    } cases[] = {
        {"longer sender under a shorter daemon name", "Alexander Graham Bell", "Nobody",
         std::string("Mailer Daemon\0am Bell", 21) + std::string(15, '\0'),
         std::string("Alexander Graham Bell\0", 22) + std::string(14, '\0')},
        {"from the daemon itself", "Mailer Daemon", "Nobody",
         std::string("Mailer Daemon") + std::string(23, '\0'),
         std::string("Mailer Daemon") + std::string(23, '\0')},
        {"empty sender", "", "Nobody", std::string("Mailer Daemon") + std::string(23, '\0'),
         std::string("\0obody", 6) + std::string(30, '\0')},
        {"sender filling its field", std::string(36, 'S'), "Nobody",
         std::string("Mailer Daemon\0", 14) + std::string(22, 'S'), std::string(35, 'S') + '\0'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The count of -2 is there because it is not zero: if the daemon cleared or reset it, the
        // comparison of the header bytes below would show it.
        const std::string original = message_file({.from = c.from, .to = c.to, .timesRead = -2});
        put("1.MSG", original);
        EXPECT_EQ(run().out, console_lines(returned_line(c.to)));
        const std::string stored = get("1.MSG");
        EXPECT_EQ(stored.substr(0, 36), c.new_from_field);
        EXPECT_EQ(stored.substr(36, 36), c.new_to_field);
        // Bytes 0 to 71 are the two names, and the 118 from 72 to 189 are the rest of the header,
        // which a return must carry over as they are.
        EXPECT_EQ(stored.substr(72, 118), original.substr(72, 118));
        EXPECT_EQ(stored, returned(original));
    }
}

// A return leaves no mark that exempts the message later: the next run judges it by its new
// addressee alone. 1.MSG goes from "Nobody" to "Gone User" and then to "Mailer Daemon", where it
// rests, since the daemon's own name is never returned. That is why the third run prints nothing.
TEST_F(DaemonPass, ReturnedMailIsRoutedAfreshOnTheNextRun)
{
    const std::string original = message_file({.from = "Gone User", .to = "Nobody"});
    put("1.MSG", original);
    put("2.MSG", message_file({.from = "", .to = "Nobody"}));
    // The daemon may take the files in any order the directory gives them, so with several
    // messages the lines are compared sorted.
    EXPECT_EQ(sorted_lines(run().out),
              sorted_lines(console_lines(returned_line("Nobody") + returned_line("Nobody"))));
    // The former sender is unknown too: the message goes to the daemon,
    // with a second notice, and stays with it from then on. The message
    // without a sender now has the empty addressee, which is always found.
    const std::string to_empty = get("2.MSG");
    EXPECT_EQ(run().out, console_lines(returned_line("Gone User")));
    const std::string twice = returned(returned(original));
    EXPECT_EQ(get("1.MSG"), twice);
    EXPECT_EQ(get("2.MSG"), to_empty);
    EXPECT_EQ(run().out, "");
    EXPECT_EQ(get("1.MSG"), twice);
}

// The console line of the return comes first and the failure to store it second, and the run still
// ends with status 0. The file must keep its bytes and its mode, and the directory may hold no
// leftover of the attempt.
TEST_F(DaemonPass, AReturnThatCantBeStoredLeavesTheFile)
{
    // Messages that the daemon may read but not write, as a daemon that is
    // not root meets them: one without any write bit; one of root's that
    // only its owner may write; and one of the daemon's own user that its
    // group may write but not its owner, whom the system holds to the
    // owner's bits alone, though the daemon is in that group.
    enum class Runner { daemons_user, nobody_on_roots_file, owner };
    // The order of the cases matters, because GTEST_SKIP in the loop leaves the whole test and not
    // just the case. The read-only case runs everywhere, so it stands first; the one that needs
    // root stands last, so that a run without root still covers the two before it.
    const struct {
        const char* what;
        unsigned mode;
        Runner runner;
    } cases[] = {
        {"read-only", 0444, Runner::daemons_user},
        {"its own, its group's write bit but not its owner's", 0464, Runner::owner},
        {"root's", 0644, Runner::nobody_on_roots_file},
    };
    const std::string original = message_file({.to = "Nobody"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.runner != Runner::daemons_user && windows_platform)
            GTEST_SKIP() << "no owner's and group's write bits, nor other users, under wine";
        if (c.runner == Runner::nobody_on_roots_file && !running_as_root())
            GTEST_SKIP() << "needs root to drop to another user";
        put("1.MSG", original);
        // As root, the owner is "nobody", in its group "nogroup", as the
        // file is; else the daemon's own user.
        const bool as_nobody = c.runner != Runner::daemons_user && running_as_root();
        if (c.runner == Runner::owner && as_nobody) {
            ASSERT_TRUE(give_to_nobody(dir / "1.MSG"));
        }
        // The mode is set only after the bytes are written: with 0444 in place, a test that is not
        // root could no longer open the file to fill it.
        ASSERT_EQ(::chmod((dir / "1.MSG").c_str(), c.mode), 0);
        const RunResult result = run(no_alias_file, as_nobody);
        EXPECT_EQ(result.out,
                  console_lines(returned_line("Nobody") + "Cannot reopen 1.MSG for write!\n"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(get("1.MSG"), original);
        EXPECT_EQ(mode_of(dir / "1.MSG"), shown_mode(c.mode));
        EXPECT_EQ(directory_names(dir.path()), (std::vector<std::string>{"1.MSG", "USER.BBS"}));
        // Windows deletes no read-only file, so the write bit comes back first. The file is then
        // removed rather than reused, so that the next case starts with one made by the test's own
        // user and not one given to "nobody".
        ASSERT_EQ(::chmod((dir / "1.MSG").c_str(), 0644), 0);
        ASSERT_EQ(::unlink((dir / "1.MSG").c_str()), 0);
    }
}

// Besides the 30 numbered messages, two names show that the ending counts in any letter case. The
// stored bytes are compared with a single return, so a message met twice in one pass, for example
// because its rewritten file turned up again in the listing, would fail by its second notice.
TEST_F(DaemonPass, RoutesEveryMessageFileOnceAndNothingElse)
{
    std::map<std::string, std::string> originals;
    std::string expected_out;
    for (int i = 1; i <= 30; ++i) {
        const std::string name = std::to_string(i) + ".MSG";
        const std::string to = "Unknown " + std::to_string(i);
        originals[name] = message_file({.to = to, .text = "Text of " + name});
        expected_out += returned_line(to);
    }
    originals["low.msg"] = message_file({.to = "Lower Case"});
    originals["Mixed.Msg"] = message_file({.to = "Mixed Case"});
    expected_out += returned_line("Lower Case") + returned_line("Mixed Case");
    for (const auto& [name, bytes] : originals)
        put(name, bytes);

    // Not message files: their bytes would be returned if they were routed.
    const std::string bait = message_file({.to = "Bait"});
    // Near misses of a message file's name: a leading dot, another ending, no dot before "MSG", a
    // longer ending. ".rewrite-Ab12C" has five characters after the dash where the leftover below
    // has six, so it must not be taken for a leftover and removed.
    const char* const passed_over[] = {".HIDDEN.MSG", "README.TXT", "MSG",           "X.MSGX",
                                       "NOTEMSG",     "target.dat", ".rewrite-Ab12C"};
    // What a killed run left: no running daemon owns it, so it goes.
    put(".rewrite-Ab12Cd", bait);
    for (const char* name : passed_over)
        put(name, bait);
    ASSERT_TRUE(make_directory(dir / "SUB.MSG"));
    write_file(dir / "SUB.MSG/IN.MSG", bait);
    // Links and fifos where the platform makes them (wine makes neither).
    if (!windows_platform) {
        // The link has a message file's name and its target holds a message that would be
        // returned. If the daemon followed it, target.dat would change, which the loop over
        // `passed_over` below would catch.
        ASSERT_TRUE(make_symbolic_link("target.dat", dir / "LINK.MSG"));
        ASSERT_TRUE(make_symbolic_link("MISSING", dir / "DANGLING.MSG"));
        // Opening a fifo to read blocks until someone opens it to write, and nobody does here. A
        // daemon that opened it like a plain file would hang, so its kind has to be known first.
        ASSERT_TRUE(make_fifo(dir / "FIFO.MSG"));
    }

    const RunResult result = run();
    EXPECT_EQ(sorted_lines(result.out), sorted_lines(console_lines(expected_out)));
    EXPECT_EQ(result.status, 0);
    for (const auto& [name, bytes] : originals) {
        SCOPED_TRACE(name);
        EXPECT_EQ(get(name), returned(bytes));  // one notice: returned once
    }
    for (const char* name : passed_over)
        EXPECT_EQ(get(name), bait) << name;
    EXPECT_FALSE(file_exists(dir / ".rewrite-Ab12Cd"));
    EXPECT_EQ(read_file(dir / "SUB.MSG/IN.MSG"), bait);
}

// The limit is 4095 characters of old text: 4096 is already too many. Such a message is left whole
// with a warning and not cut to size. The longest one allowed is returned in the usual way, and
// there the cut applies: the notice for "Nobody" takes 144 + 6 = 150 characters, so 3945 of the
// 4095 z's remain.
TEST_F(DaemonPass, AMessageTooLongForTheBufferIsLeftAlone)
{
    const std::string too_long = message_file({.to = "Nobody", .text = std::string(4096, 'x')});
    const std::string far_too_long = message_file({.to = "Nobody", .text = std::string(9000, 'y')});
    const std::string longest = message_file({.to = "Nobody", .text = std::string(4095, 'z')});
    put("1.MSG", too_long);
    put("2.MSG", far_too_long);
    put("3.MSG", longest);
    const RunResult result = run();
    EXPECT_EQ(sorted_lines(result.out),
              sorted_lines(
                  console_lines("Warning: 1.MSG has more than 4095 characters of text, left alone\n"
                                "Warning: 2.MSG has more than 4095 characters of text, left alone\n"
                                + returned_line("Nobody"))));
    EXPECT_EQ(get("1.MSG"), too_long);
    EXPECT_EQ(get("2.MSG"), far_too_long);
    EXPECT_EQ(get("3.MSG"), returned(longest));
}

// The first message is root's and closed to others, and the second belongs to "nobody", who runs
// the daemon. One unreadable file costs just its own error line: the other message is still
// returned and the status stays 0.
TEST_F(DaemonPass, AMessageFileThatCantBeReadIsReportedAndSkipped)
{
    if (windows_platform)
        GTEST_SKIP() << "no other user to run as under wine";
    if (!running_as_root())
        GTEST_SKIP() << "needs root to drop to another user";
    const std::string secret = message_file({.to = "Nobody"});
    const std::string open = message_file({.to = "Somebody"});
    put("1.MSG", secret);
    ASSERT_EQ(::chmod((dir / "1.MSG").c_str(), 0600), 0);
    put("2.MSG", open);
    ASSERT_TRUE(give_to_nobody(dir / "2.MSG"));
    const RunResult result = run(no_alias_file, true);
    EXPECT_EQ(sorted_lines(result.out),
              sorted_lines(console_lines("Error: 1.MSG not found\n" + returned_line("Somebody"))));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("1.MSG"), secret);
    EXPECT_EQ(get("2.MSG"), returned(open));
}

TEST_F(DaemonPass, AUserFileThatFailsDuringThePassReturnsNothing)
{
    // The start-up check opens this file, but every read of it fails.
    const std::string original = message_file({.to = "Nobody"});
    put("1.MSG", original);
    // From here to the end of the test this object hides the helper function user_file, so the
    // helper can't be called below. It has to live until the run is over, since the daemon opens
    // the path it gives.
    const UnreadableFile user_file(dir);
    if (!user_file.available())
        GTEST_SKIP() << "wine keeps no byte-range lock against reads";
    const RunResult result = run({"-u" + user_file.path(), "-a"});
    // A look-up that failed must not count as "no such user". If it did, the message to "Nobody"
    // would go back to its sender; instead the error is printed and the message stays. The status
    // is 0, unlike that of a user file refused at the start, which gives 1.
    EXPECT_EQ(result.out, console_lines("Error: " + user_file.path() + " not found\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("1.MSG"), original);
}

// All of these stop before the pass: status 1 and the message untouched. Only the first fault is
// named, so a missing user file hides a missing alias file. A path must be joined to its option's
// letter: in {"-u", "USER.BBS"} the path is empty, hence the two blanks in "Error:  not found". An
// unknown option prints the usage text but does not itself end the run.
TEST_F(DaemonPass, StartsOnlyWithAUserFileAndAnAliasFile)
{
    const std::string original = message_file({.to = "Nobody"});
    put("1.MSG", original);
    ASSERT_TRUE(make_directory(dir / "DIR"));
    // The default path lies outside the test's directory. If a file stood there, the daemon would
    // start with it and the cases that expect an error would route mail instead.
    ASSERT_FALSE(file_exists(default_user_file)) << "this machine has a BBS of its own";
    ASSERT_FALSE(file_exists(default_alias_file)) << "this machine has a BBS of its own";
    const std::string& usage = daemon_usage;
    const std::string device = null_device;
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {"default user file", {}, "Error: " + std::string(default_user_file) + " not found\n", 1},
        {"missing user file", {"-uMISSING.BBS", "-a"}, "Error: MISSING.BBS not found\n", 1},
        {"user file before alias file",
         {"-uMISSING.BBS", "-aMISSING.ALI"},
         "Error: MISSING.BBS not found\n",
         1},
        {"empty user file path", {"-u", "USER.BBS"}, "Error:  not found\n", 1},
        {"user file is a directory", {"-uDIR", "-a"}, "Error: DIR not found\n", 1},
        {"user file is a device", {"-u" + device, "-a"}, "Error: " + device + " not found\n", 1},
        {"default alias file",
         {"-uUSER.BBS"},
         "Error: " + std::string(default_alias_file) + " not found\n",
         1},
        {"missing alias file",
         {"-uUSER.BBS", "-aMISSING.ALI"},
         "Error: MISSING.ALI not found\n",
         1},
        {"alias file is a directory", {"-uUSER.BBS", "-aDIR"}, "Error: DIR not found\n", 1},
        {"alias file is a device",
         {"-uUSER.BBS", "-a" + device},
         "Error: " + device + " not found\n",
         1},
        {"usage, then the check",
         {"-x", "-uMISSING.BBS"},
         usage + "Error: MISSING.BBS not found\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult result = run(c.args);
        EXPECT_EQ(result.out, console_lines(c.out));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(get("1.MSG"), original);
    }
}

// "--help" or "--version" as the whole command line (and "/?" on Windows)
// prints its text and ends, exit status 0, in an area with mail for a
// stranger and no user file at the default path: nothing is checked and
// nothing routed. Beside other arguments each keeps its old meaning.
TEST(CommandLine, AskingForHelpOrTheVersionChangesNothing)
{
    ASSERT_FALSE(file_exists(default_user_file)) << "this machine has a BBS of its own";
    const std::string& usage = daemon_usage;
    const std::string version = "daemon (fidomail) " FIDOMAIL_VERSION "\n";
    const std::string not_found = "Error: " + std::string(default_user_file) + " not found\n";
    const std::string original = message_file({.to = "Nobody"});
    // A request counts only when it is the sole argument. Beside others, "--help" and "--version"
    // are unknown options: usage text, then the normal pass. "/?" is no option at all but a word
    // of the daemon name, so the returned message comes from "/?". Alone and not on Windows it is
    // such a word too, and the run then fails for want of a user file.
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::string daemon_name;  // of the returned message; "": left alone
    } cases[] = {
        {{"--help"}, usage, 0, ""},
        {{"--version"}, version, 0, ""},
        {{"/?"}, windows_platform ? usage : not_found, windows_platform ? 0 : 1, ""},
        {{"--help", "-uUSER.BBS", "-a"}, usage + returned_line("Nobody"), 0, "Mailer Daemon"},
        {{"-uUSER.BBS", "-a", "--version"}, usage + returned_line("Nobody"), 0, "Mailer Daemon"},
        {{"/?", "-uUSER.BBS", "-a"}, returned_line("Nobody"), 0, "/?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " and " + std::to_string(c.args.size() - 1) + " more");
        TempDir dir;
        write_file(dir / "USER.BBS", user_file(users));
        write_file(dir / "1.MSG", original);
        const RunResult result = run_program(DAEMON_PATH, c.args, dir.path());
        EXPECT_EQ(result.out, console_lines(c.out));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(read_file(dir / "1.MSG"),
                  c.daemon_name.empty() ? original : returned(original, c.daemon_name));
        EXPECT_EQ(directory_names(dir.path()), (std::vector<std::string>{"1.MSG", "USER.BBS"}));
    }
}

// Seen from outside: asked for the usage text or the version, the daemon
// names no file at all, neither in the area nor the user file.
TEST(CommandLine, AskingForHelpOrTheVersionNamesNoFile)
{
    const std::string strace = find_strace();
    if (strace.empty())
        GTEST_SKIP() << (windows_platform ? "no strace under wine" : "needs strace");
    for (const char* request : {"--help", "--version"}) {
        SCOPED_TRACE(request);
        TempDir dir;
        write_file(dir / "1.MSG", message_file({.to = "Nobody"}));
        // The trace stands in the daemon's directory but can't disturb the check below: strace
        // writes it itself, and its own calls are not among those it records.
        const std::string trace = dir / "trace";
        const RunResult result =
            run_program(strace,
                        {"-f", "-qq", "-o", trace, "-E", no_leak_check_when_traced(), "-e",
                         "trace=%file", DAEMON_PATH, request},
                        dir.path());
        // strace ends with the status of the program it ran, so this checks the daemon's own
        // status and also that tracing worked. Without it, an empty trace would pass the loop
        // below.
        ASSERT_EQ(result.status, 0) << result.err;
        // What the system's loader opens (the C++ library and the like) and
        // the sanitizers' own files stand under absolute paths elsewhere.
        std::istringstream lines(read_file(trace));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("execve(") != std::string::npos)
                continue;
            // A traced call shows its path as its first quoted string, so the path is what stands
            // between the first two quotes. A line without a quote has to stop the test here,
            // since npos + 1 wraps round to 0 and the substring would start at the wrong place.
            const std::size_t quote = line.find('"');
            ASSERT_NE(quote, std::string::npos) << line;
            const std::string path = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
            if (path.empty())
                continue;  // a look at a file already open, by its descriptor
            // A relative path would be a name in the daemon's working directory, which is the
            // message area. The next two checks cover the same area by its absolute path, and the
            // directory "/fido".
            EXPECT_TRUE(path.starts_with("/")) << line;
            EXPECT_FALSE(path.starts_with(dir.path())) << line;
            EXPECT_FALSE(path.starts_with("/fido")) << line;
        }
    }
}

TEST_F(DaemonPass, AUserFileReachedThroughALinkStartsThePass)
{
    const std::string original = message_file({.to = "Nobody"});
    put("1.MSG", original);
    const std::string& usage = daemon_usage;
    // After the usage text: the pass runs.
    if (!make_symbolic_link("USER.BBS", dir / "LINK.BBS")) {
        // Failing to make the link is accepted on Windows alone. Anywhere else it fails the test,
        // so that a broken set-up isn't passed off as a skip.
        ASSERT_TRUE(windows_platform);
        GTEST_SKIP() << "wine makes no symbolic links";
    }
    const RunResult result = run({"-uLINK.BBS", "-q", "-a"});
    EXPECT_EQ(result.out, console_lines(usage + returned_line("Nobody")));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("1.MSG"), returned(original));
}

// The directory is empty of messages only; the fixture's USER.BBS is in it. Finding nothing to
// route is no error and prints nothing.
TEST_F(DaemonPass, AnEmptyDirectoryIsACompletedPass)
{
    const RunResult result = run();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
}

// The alias file of the nickname cases.
const std::string aliases = "\"Joe Random\" = \"Joey\", \"JR\"\r\n"
                            "\"Jon Doe\" \"Johnny\"\r\n"
                            "\"All\" \"Everybody\"\r\n"
                            "\"Telex\" \"Telegraph\"\r\n"
                            "\"Mailer Daemon\" \"Daemon\"\r\n"
                            "\"Ann Other\" \"Joey\"\r\n"
                            "\"Boss\" \"Chief\"\r\n"
                            "\"Sysop\" \"Boss\"\r\n"
                            "\""
                            + std::string(35, 'L') + "\" \"Long\"\r\n";
// For tests that write ALIASES.BBS before they run the daemon. The file is not part of the
// fixture, and without it the daemon stops at its start-up check.
const std::vector<std::string> with_alias_file = {"-uUSER.BBS", "-aALIASES.BBS"};

TEST_F(DaemonPass, AUserFileOrAnAliasFileReachedThroughALinkIsRead)
{
    // Each behind a symbolic link, as a sysop links the BBS's files into
    // the daemon's folder. After the usage text, the pass runs all the same.
    put("ALIASES.BBS", aliases);
    const std::string original = message_file({.to = "Nobody"});
    const std::string to_nickname = message_file({.to = "Joey"});
    std::string substituted = to_nickname;
    // Offset 36 is the addressee's field, behind the sender's 36 bytes. A nickname's replacement
    // is stored in the file even when the message is not returned, so the expected bytes differ
    // from the original in this field.
    put_name(substituted, 36, "Joe Random");
    const struct {
        const char* what;
        std::string target;
        std::vector<std::string> args;
        std::string message;
        std::string out;
        std::string after;
    } cases[] = {
        {"the user file",
         "USER.BBS",
         {"-uLINK.BBS", "-q", "-a"},
         original,
         daemon_usage + returned_line("Nobody"),
         returned(original)},
        {"the alias file",
         "ALIASES.BBS",
         {"-uUSER.BBS", "-aLINK.BBS"},
         to_nickname,
         "",
         substituted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put("1.MSG", c.message);
        if (!make_symbolic_link(c.target, dir / "LINK.BBS")) {
            ASSERT_TRUE(windows_platform);
            GTEST_SKIP() << "wine makes no symbolic links";
        }
        const RunResult result = run(c.args);
        EXPECT_EQ(result.out, console_lines(c.out));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(get("1.MSG"), c.after);
        // This removes the link and not the file it points to. It has to go, because the next case
        // makes a link of the same name.
        ASSERT_EQ(::unlink((dir / "LINK.BBS").c_str()), 0);
    }
}

// The cases fix where the replacement stands among the tests: after those for the daemon name and
// the gateway keywords, before those for "All" and the users. So "Everybody" becomes "All" and
// stays, but "Telegraph" becomes "Telex" too late to count as a gateway and is returned. It is
// done once: "Chief" becomes "Boss" and goes no further, though "Boss" is a nickname of "Sysop".
// "Joey" stands on two lines, and the first one wins.
TEST(Nicknames, AreReplacedBeforeTheAllTestAndTheLookUp)
{
    const struct {
        const char* what;
        std::string to;
        std::string user_name;  // empty: no substitution
        bool is_returned;
    } cases[] = {
        {"nickname of a user", "Joey", "Joe Random", false},
        {"second nickname on the line", "JR", "Joe Random", false},
        {"nickname of a name the user file lacks", "Johnny", "Jon Doe", true},
        {"nickname for All", "Everybody", "All", false},
        {"nickname for a gateway keyword", "Telegraph", "Telex", true},
        {"nickname for the daemon", "Daemon", "Mailer Daemon", true},
        {"user name that is a nickname too: one substitution", "Chief", "Boss", true},
        {"35-character user name", "Long", std::string(35, 'L'), true},
        {"other letter case", "joey", "", true},
        {"trailing blank", "Joey ", "", true},
        {"part of a nickname", "Joe", "", true},
        {"gateway keyword itself", "Telex", "", false},
        {"a user's own name", "Sysop", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "USER.BBS", user_file(users));
        write_file(dir / "ALIASES.BBS", aliases);
        // An addressee longer than the new name leaves bytes behind its NUL.
        const std::string original = message_file({.from = "Ann Other", .to = c.to});
        write_file(dir / "1.MSG", original);
        std::string substituted = original;
        if (!c.user_name.empty())
            put_name(substituted, 36, c.user_name);
        // After a replacement the console line and the notice name the user and not the nickname,
        // so mail to "Johnny" is reported as mail to "Jon Doe".
        const std::string addressee = c.user_name.empty() ? c.to : c.user_name;

        const RunResult result = run_program(DAEMON_PATH, with_alias_file, dir.path());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, console_lines(c.is_returned ? returned_line(addressee) : ""));
        // The return is worked out from the message with its name already replaced. A message that
        // stays is rewritten as well if its addressee was a nickname, and keeps its old bytes only
        // if no nickname matched.
        EXPECT_EQ(read_file(dir / "1.MSG"), c.is_returned ? returned(substituted) : substituted);
    }
}

// The new name counts for the routing even when it can't be stored. "Joey" is found as "Joe
// Random", so 1.MSG gives just the one error line. "Johnny" becomes "Jon Doe", who is unknown, so
// 2.MSG is returned under that name, and storing that fails as well.
TEST_F(DaemonPass, AFailedRewriteOfANicknameIsReportedAndRoutingGoesOn)
{
    put("ALIASES.BBS", aliases);
    const std::string to_user = message_file({.to = "Joey"});
    const std::string to_unknown = message_file({.to = "Johnny"});
    put("1.MSG", to_user);
    put("2.MSG", to_unknown);
    ASSERT_EQ(::chmod((dir / "1.MSG").c_str(), 0444), 0);
    ASSERT_EQ(::chmod((dir / "2.MSG").c_str(), 0444), 0);
    const RunResult result = run(with_alias_file);
    // Each message's lines stand together, in this order.
    const std::string first =
        console_lines("Error: Failed to rewrite 1.MSG message to \"Joe Random\" (\"Joey\")\n");
    const std::string second =
        console_lines("Error: Failed to rewrite 2.MSG message to \"Jon Doe\" (\"Johnny\")\n"
                      + returned_line("Jon Doe") + "Cannot reopen 2.MSG for write!\n");
    // Either file may come first, so both orders are accepted. Sorting the lines, as other tests
    // do, would hide lines of the two messages that got mixed.
    EXPECT_TRUE(result.out == first + second || result.out == second + first) << result.out;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("1.MSG"), to_user);
    EXPECT_EQ(get("2.MSG"), to_unknown);
}

// Names that come from the message area, shown in the console lines: no
// byte of them can start a line of its own or reach the terminal as an
// escape; the stored bytes stay as they were.
TEST_F(DaemonPass, AnAddresseeCantForgeLines)
{
    // In a shown name each byte below 0x20, and 0x7F, becomes one '?', so a CR and LF give two.
    // Bytes from 0x80 up pass unchanged, since they are letters in the code pages named here.
    const struct {
        const char* what;
        std::string to;
        std::string shown;
    } cases[] = {
        {"terminal escapes and a line of its own", "\x1b]0;pwned\a\x1b[2J\r\nError: fake",
         "?]0;pwned??[2J??Error: fake"},
        {"tab and DEL", "Joe\tRandom\x7f", "Joe?Random?"},
        {"Latin-1 letters kept", "J\xf6rg M\xfcller", "J\xf6rg M\xfcller"},
        {"code page 437 letters kept", "J\x94rg M\x81ller \xe1", "J\x94rg M\x81ller \xe1"},
        {"every byte from 0x80 up kept", "\x80\x9b\xa0\xff", "\x80\x9b\xa0\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string original = message_file({.from = "Ann Other", .to = c.to});
        put("1.MSG", original);
        const RunResult result = run();
        EXPECT_EQ(result.out, console_lines("-mail to \"" + c.shown + "\" returned to sender\n"));
        EXPECT_EQ(result.status, 0);
        // The notice in the text names the addressee as it was stored.
        EXPECT_EQ(get("1.MSG"), returned(original));
    }
}

TEST_F(DaemonPass, AFileNameCantForgeLines)
{
    if (windows_platform)
        GTEST_SKIP() << "Windows file names can't hold control characters";
    put("ALIASES.BBS", aliases);
    // The name holds three line breaks, so printed raw it would give two whole lines that look
    // like the daemon's own. It must still end in ".MSG", or the daemon would pass it over and the
    // test would prove nothing.
    const std::string forged = "x\nError: Another daemon is at work in this directory\n"
                               "-mail to \"Sysop\" returned to sender\n.MSG";
    const std::string shown = "x?Error: Another daemon is at work in this directory?"
                              "-mail to \"Sysop\" returned to sender?.MSG";
    const std::string to_stranger = message_file({.to = "Nobody"});
    const std::string to_nickname = message_file({.to = "Joey"});
    const std::string too_long = message_file({.to = "Nobody", .text = std::string(5000, 'x')});
    // Between them the cases reach the different console lines that carry a file name, because
    // each such line has to clean the name. A new message that prints a file name needs a case
    // here.
    const struct {
        const char* what;
        std::string name;
        std::string bytes;
        bool read_only;
        std::string out;
    } cases[] = {
        {"return that can't be stored", forged, to_stranger, true,
         returned_line("Nobody") + "Cannot reopen " + shown + " for write!\n"},
        {"nickname that can't be written back", forged, to_nickname, true,
         "Error: Failed to rewrite " + shown + " message to \"Joe Random\" (\"Joey\")\n"},
        {"text too long", forged, too_long, false,
         "Warning: " + shown + " has more than 4095 characters of text, left alone\n"},
        {"escape, DEL and Latin-1", "\x1b[2J\x7f\xe9t\xe9.MSG", to_stranger, true,
         returned_line("Nobody") + "Cannot reopen ?[2J?\xe9t\xe9.MSG for write!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(c.name, c.bytes);
        if (c.read_only) {
            ASSERT_EQ(::chmod((dir / c.name).c_str(), 0444), 0);
        }
        const RunResult result = run(with_alias_file);
        EXPECT_EQ(result.out, console_lines(c.out));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(get(c.name), c.bytes);
        // The file goes after each case because several cases share a name and a read-only file
        // could not be overwritten by the next one. A leftover under another name would also be
        // routed again and add lines to the output.
        ASSERT_EQ(::unlink((dir / c.name).c_str()), 0);
    }

    // A message that another program has open for writing.
    put(forged, to_stranger);
    // The descriptor must stay open for the whole run: it is what makes the daemon leave the
    // message alone. It is closed before the checks, so that the last part of the test meets the
    // file with no writer.
    const int writer = ::open((dir / forged).c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    RunResult result = run(with_alias_file);
    ::close(writer);
    EXPECT_EQ(result.out, console_lines("Warning: " + shown
                                        + " is being written by another program, left alone\n"));
    EXPECT_EQ(get(forged), to_stranger);

    // The skip stands this late on purpose of order: the checks above need no root and have run by
    // now, though gtest then reports the whole test as skipped.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to drop to another user";
    // A message that the daemon's user may not read.
    ASSERT_EQ(::chmod((dir / forged).c_str(), 0600), 0);
    result = run(with_alias_file, true);
    EXPECT_EQ(result.out, console_lines("Error: " + shown + " not found\n"));
    EXPECT_EQ(get(forged), to_stranger);
}

TEST_F(DaemonPass, PrintsTheAliasFileFaultsBeforeThePass)
{
    put("ALIASES.BBS", "\"Joe Random\" \"Joey\"\r\n\"Broken\r\n");
    const std::string original = message_file({.to = "Joey"});
    put("1.MSG", original);
    put("2.MSG", message_file({.to = "Nobody"}));
    const RunResult result = run(with_alias_file);
    EXPECT_EQ(result.out, console_lines("Error: Aliasfile on line 2:\n       2nd \" missing\n"
                                        "       Line: \"Broken\n"
                                        + returned_line("Nobody")));
    EXPECT_EQ(result.status, 0);
    std::string substituted = original;
    put_name(substituted, 36, "Joe Random");
    EXPECT_EQ(get("1.MSG"), substituted);
}

TEST_F(DaemonPass, AnAliasFileWithoutEntriesChangesNothing)
{
    // The second file starts with 0x1A, which DOS programs take as the end of a text file; by that
    // convention the entry behind it does not count. Both files are accepted at the start, unlike
    // a missing one.
    for (const std::string& file :
         {std::string(), std::string("\x1A\"Joe Random\" \"Joey\"\r\n")}) {
        put("ALIASES.BBS", file);
        const std::string original = message_file({.to = "Joe Random"});
        put("1.MSG", original);
        const RunResult result = run(with_alias_file);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(get("1.MSG"), original);
    }
}

TEST_F(DaemonPass, AnAliasListTooLargeForMemoryEndsTheRunBeforeThePass)
{
    if (windows_platform)
        GTEST_SKIP() << "wine does not hold a program to a memory limit";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    // About two million nicknames: over 150 MB of entries, in 64 MB of
    // address space.
    std::string line = "\"Joe Random\" \"a\"";
    // The line starts at 16 characters and grows by 4 until it has 1000, which takes 246 rounds
    // and gives 247 nicknames. Over 8000 lines that makes 1,976,000. The file itself is only about
    // 8 MB, so it is the list built from it that outgrows the limit.
    while (line.size() < 1000)
        line += ",\"a\"";
    std::string file;
    for (int i = 0; i < 8000; ++i)
        file += line + "\r\n";
    put("ALIASES.BBS", file);
    const std::string original = message_file({.to = "Nobody"});
    put("1.MSG", original);
    const RunResult result =
        run_program(DAEMON_PATH, with_alias_file, dir.path(), {.memory_limit = 64u << 20});
    EXPECT_EQ(result.out,
              console_lines("Error: Not enough memory for the aliases of ALIASES.BBS\n"));
    // Running out of memory for the list counts as a failed start: status 1 and no message
    // touched. Going on with part of the list would return mail to nicknames that had not been
    // read.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(get("1.MSG"), original);
#endif
}

}  // namespace
