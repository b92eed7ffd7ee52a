// Whole runs of the daemon on a file system in memory, for what the daemon
// decides when the disk is full, descriptors run out, other programs act at
// a chosen moment, a call fails or the power goes: every message stays
// wholly old or wholly new, every failure is said in its place, and every
// rewrite that one rewrite after the other would store is stored.

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routing.h"
#include "run_on_test_file_system.h"
#include "settings.h"
#include "support.h"
#include "virtual_file_system.h"

namespace {

const std::vector<std::string> users = {"Sysop", "Joe Random", "Ann Other"};
constexpr std::int64_t ms = 1000000;

std::string cannot_reopen_line(const std::string& name)
{
    return "Cannot reopen " + name + " for write!\n";
}

std::string name_of(int i)
{
    return std::to_string(i) + ".MSG";
}

// `count` messages to strangers from known users, each text `text_size`
// bytes long; their names are 1.MSG up.
std::map<std::string, std::string> strangers_mail(int count, std::size_t text_size = 40)
{
    std::map<std::string, std::string> mail;
    for (int i = 1; i <= count; ++i) {
        mail[name_of(i)] =
            message_file({.from = users[static_cast<std::size_t>(i) % users.size()],
                          .to = "Stranger " + std::to_string(i),
                          .text = std::string(text_size, static_cast<char>('a' + i % 26))});
    }
    return mail;
}

// An area of the user file and `mail`, at rest.
void put_area(VirtualFileSystem& fs, const std::map<std::string, std::string>& mail)
{
    fs.put("USER.BBS", user_file(users));
    for (const auto& [name, bytes] : mail)
        fs.put(name, bytes);
}

// Every "returned" line of `mail`, in the order the fake lists the names.
std::string returned_lines(const std::map<std::string, std::string>& mail)
{
    std::string lines;
    for (const auto& [name, bytes] : mail)
        lines += returned_message_line(bytes.substr(36, bytes.find('\0', 36) - 36));
    return lines;
}

// Makes `act` happen once, just after the `nth` call of `operation` (from
// 1), counted from outside: a moment that none of the calls a rewrite may
// or may not make chooses.
void after_nth_call(VirtualFileSystem& fs, const std::string& operation, std::size_t nth,
                    std::function<void()> act)
{
    fs.before = [&fs, operation, nth, act = std::move(act), seen = std::size_t{0},
                 done = false](const VirtualFileSystem::Call& call) mutable {
        if (!done && seen == nth) {
            done = true;
            act();
        }
        seen += call.operation == operation ? 1 : 0;
    };
}

// The number (from 1) of the first call of the log that is `call`, or that
// starts with it; 0 for none.
std::size_t number_of(const std::vector<std::string>& log, const std::string& call)
{
    const auto found = std::find_if(log.begin(), log.end(),
                                    [&](const std::string& c) { return c.starts_with(call); });
    return found == log.end() ? 0 : static_cast<std::size_t>(found - log.begin()) + 1;
}

// What three returns leave when the BBS marks 2.MSG read while its rewrite
// waits: the rewrite gives way, and the mark lands on the message as it was.
void expect_second_marked_read(const VirtualFileSystem& fs,
                               const std::map<std::string, std::string>& mail, const Outcome& run)
{
    EXPECT_EQ(run.out, returned_message_line("Stranger 1") + returned_message_line("Stranger 2")
                           + cannot_reopen_line("2.MSG") + returned_message_line("Stranger 3"));
    std::string marked_read = mail.at("2.MSG");
    marked_read[164] = 9;
    marked_read[165] = 0;
    EXPECT_EQ(fs.content("2.MSG"), marked_read);
    EXPECT_EQ(fs.content("1.MSG"), returned_message(mail.at("1.MSG")));
    EXPECT_EQ(fs.content("3.MSG"), returned_message(mail.at("3.MSG")));
    EXPECT_EQ(fs.names(), (std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG", "USER.BBS"}));
}

class Pass : public testing::Test {
protected:
    void SetUp() override { fs.put("USER.BBS", user_file(users)); }
    void put_all(const std::map<std::string, std::string>& mail)
    {
        for (const auto& [name, bytes] : mail)
            fs.put(name, bytes);
    }
    // Every message of `mail` returned once, and nothing else in the area.
    void expect_all_returned(const std::map<std::string, std::string>& mail)
    {
        for (const auto& [name, bytes] : mail)
            EXPECT_EQ(fs.content(name), returned_message(bytes)) << name;
        std::vector<std::string> names{"USER.BBS"};
        for (const auto& [name, bytes] : mail)
            names.push_back(name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(fs.names(), names);
    }

    VirtualFileSystem fs;
};

// Asked for the usage text or the version alone, the daemon makes not one
// call on the file system: no user file checked, no lock, no message read.
TEST(AskingForHelpOrTheVersion, MakesNoCallOnTheFileSystem)
{
    const std::string version = "daemon (fidomail) " + std::string(daemon_version) + "\n";
    const struct {
        std::vector<std::string> args;
        std::string printed;
    } cases[] = {
        {{"--help"}, daemon_usage},
        {{"--version"}, version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        VirtualFileSystem fs;
        const std::string stranger = message_file({.to = "Stranger"});
        fs.put("1.MSG", stranger);
        testing::internal::CaptureStdout();
        const Outcome run = run_on(fs, c.args);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(fs.log, std::vector<std::string>{});
        EXPECT_EQ(fs.content("1.MSG"), stranger);
    }
    // Beside other arguments, --help is an option with another letter: the
    // usage text, then the pass.
    VirtualFileSystem fs;
    fs.put("USER.BBS", user_file(users));
    const std::string stranger = message_file({.to = "Stranger"});
    fs.put("1.MSG", stranger);
    testing::internal::CaptureStdout();
    const Outcome run = run_on(fs, {"--help", "-uUSER.BBS", "-a"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), daemon_usage);
    EXPECT_EQ(run.out, returned_message_line("Stranger"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(fs.content("1.MSG"), returned_message(stranger));
}

TEST_F(Pass, StoresEveryReturnOnADiskWithRoomForAFewMessagesAtATime)
{
    // Room for three more messages than the area holds once every message
    // is returned: a group of rewrites needs room for all of its new
    // contents at once, one rewrite after the other only for one.
    const auto mail = strangers_mail(80, 1000);
    put_all(mail);
    std::uint64_t used = user_file(users).size();
    for (const auto& [name, bytes] : mail)
        used += returned_message(bytes).size();
    fs.room_bytes = used + 3 * 1400;
    const Outcome run = run_on(fs);
    EXPECT_EQ(run.out, returned_lines(mail));
    EXPECT_EQ(run.status, 0);
    expect_all_returned(mail);
}

TEST_F(Pass, StoresEveryReturnWithFewFilesFree)
{
    const auto mail = strangers_mail(80);
    put_all(mail);
    fs.room_files = fs.names().size() + 8;
    const Outcome run = run_on(fs);
    EXPECT_EQ(run.out, returned_lines(mail));
    expect_all_returned(mail);
}

TEST_F(Pass, StoresEveryReturnUnderALowLimitOfOpenFiles)
{
    for (const std::size_t limit : {20, 64, 100}) {
        SCOPED_TRACE(limit);
        VirtualFileSystem area;
        const auto mail = strangers_mail(100);
        put_area(area, mail);
        area.open_limit = limit;
        // The group keeps within the limit, with room to spare for the
        // next message and the user file.
        std::size_t most_open = 0;
        area.before = [&](const VirtualFileSystem::Call&) {
            most_open = std::max(most_open, area.open_files());
        };
        const Outcome run = run_on(area);
        EXPECT_EQ(run.out, returned_lines(mail));
        for (const auto& [name, bytes] : mail)
            EXPECT_EQ(area.content(name), returned_message(bytes)) << name;
        EXPECT_LE(most_open + 2, limit);
    }
}

TEST_F(Pass, AUserFileThatIsOneOfTheMessagesIsReadWithItsRewrites)
{
    // A.MSG is the user file too: its first record is its sender's name,
    // Ann Other. Once A.MSG is returned, its sender is the daemon, so mail
    // to Ann Other read after it is mail to a stranger.
    const std::string a = message_file({.from = "Ann Other", .to = "Stranger"});
    const std::string b = message_file({.from = "Ann Other", .to = "Ann Other"});
    fs.put("A.MSG", a);
    fs.put("B.MSG", b);
    const Outcome run = run_on(fs, {"-uA.MSG", "-a"});
    EXPECT_EQ(run.out, returned_message_line("Stranger") + returned_message_line("Ann Other"));
    EXPECT_EQ(fs.content("A.MSG"), returned_message(a));
    EXPECT_EQ(fs.content("B.MSG"), returned_message(b));
}

TEST_F(Pass, AQueuedMessageMadeReadOnlyIsNotRewritten)
{
    const auto mail = strangers_mail(3);
    put_all(mail);
    // Once the new content of 2.MSG is written, another program makes
    // 2.MSG read-only.
    after_nth_call(fs, "write_whole", 2, [&] { fs.set_permissions("2.MSG", 0444); });
    const Outcome run = run_on(fs);
    EXPECT_EQ(run.out, returned_message_line("Stranger 1") + returned_message_line("Stranger 2")
                           + cannot_reopen_line("2.MSG") + returned_message_line("Stranger 3"));
    EXPECT_EQ(fs.content("1.MSG"), returned_message(mail.at("1.MSG")));
    EXPECT_EQ(fs.content("2.MSG"), mail.at("2.MSG"));
    EXPECT_EQ(fs.permissions_of("2.MSG"), 0444u);
    EXPECT_EQ(fs.content("3.MSG"), returned_message(mail.at("3.MSG")));
    EXPECT_EQ(fs.names(), (std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG", "USER.BBS"}));
}

TEST_F(Pass, AMessageReadOnlyWhenReadGetsNoNewFile)
{
    // What the read saw says the rewrite can't be stored: no temporary
    // file is made for it, to be written, synced and removed again.
    const auto mail = strangers_mail(3);
    put_all(mail);
    fs.set_permissions("2.MSG", 0444);
    const Outcome run = run_on(fs);
    EXPECT_EQ(run.out, returned_message_line("Stranger 1") + returned_message_line("Stranger 2")
                           + cannot_reopen_line("2.MSG") + returned_message_line("Stranger 3"));
    EXPECT_EQ(fs.content("2.MSG"), mail.at("2.MSG"));
    EXPECT_EQ(
        std::count_if(fs.log.begin(), fs.log.end(),
                      [](const std::string& call) { return call.starts_with("create_file"); }),
        2);
    EXPECT_EQ(fs.names(), (std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG", "USER.BBS"}));
}

TEST_F(Pass, ANicknameThenAReturnLeavesOneFile)
{
    // The nickname's rewrite waits in the group when the return comes; and
    // the second time the group is finished in between, while the look-up
    // waits for a user file saved just now.
    fs.put("ALIASES.BBS", "\"Nobody Here\" = \"Ghost\"\r\n");
    const std::string original = message_file({.from = "Ann Other", .to = "Ghost"});
    std::string readdressed = original;
    readdressed.replace(36, 12, std::string("Nobody Here\0", 12));
    for (const bool user_file_just_saved : {false, true}) {
        SCOPED_TRACE(user_file_just_saved);
        fs.put("1.MSG", original);
        fs.put("USER.BBS", user_file(users), user_file_just_saved ? 0 : 3600 * 1000);
        const Outcome run = run_on(fs, {"-uUSER.BBS", "-aALIASES.BBS"});
        EXPECT_EQ(run.out, returned_message_line("Nobody Here"));
        EXPECT_EQ(fs.content("1.MSG"), returned_message(readdressed));
        EXPECT_EQ(fs.names(), (std::vector<std::string>{"1.MSG", "ALIASES.BBS", "USER.BBS"}));
    }
}

TEST_F(Pass, AChangeOfRightsBetweenTheReadAndTheSwapIsNotUndone)
{
    // The sysop takes the group's write permission from 2.MSG at some
    // moment between the daemon's read of it and its check at the swap: at
    // each of them in turn.
    const auto mail = strangers_mail(3);
    VirtualFileSystem complete;
    put_area(complete, mail);
    run_on(complete);
    const std::size_t read = number_of(complete.log, "open_to_hold 2.MSG");
    ASSERT_GT(read, 0u);
    std::size_t last_check = 0;  // the look at 2.MSG's name just before its swap
    for (std::size_t number = read; number <= complete.log.size(); ++number) {
        const std::string& call = complete.log[number - 1];
        if (call == "stamp_of_name 2.MSG")
            last_check = number;
        if (call.starts_with("exchange_names") && call.ends_with(" 2.MSG"))
            break;
    }
    ASSERT_GT(last_check, read);

    for (std::size_t moment = read + 1; moment <= last_check; ++moment) {
        SCOPED_TRACE("chmod before call " + std::to_string(moment));
        VirtualFileSystem area;
        put_area(area, mail);
        area.before = [&](const VirtualFileSystem::Call& call) {
            if (call.number == moment)
                area.set_permissions("2.MSG", 0604);
        };
        const Outcome run = run_on(area);
        EXPECT_EQ(run.out, returned_message_line("Stranger 1") + returned_message_line("Stranger 2")
                               + cannot_reopen_line("2.MSG") + returned_message_line("Stranger 3"));
        EXPECT_EQ(area.content("2.MSG"), mail.at("2.MSG"));
        EXPECT_EQ(area.permissions_of("2.MSG"), 0604u);
        EXPECT_EQ(area.content("3.MSG"), returned_message(mail.at("3.MSG")));
        EXPECT_EQ(area.names(), (std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG", "USER.BBS"}));
    }
}

TEST_F(Pass, WithoutALeaseAWriteJustBeforeTheSwapIsSwappedBack)
{
    // The BBS marks 2.MSG read after the daemon's last look at it, just
    // before the swap: the moment counted in a pass left alone.
    fs.leases = false;
    const auto mail = strangers_mail(3);
    put_all(mail);
    VirtualFileSystem complete;
    complete.leases = false;
    put_area(complete, mail);
    run_on(complete);
    std::size_t swap = 0;
    for (std::size_t number = 1; number <= complete.log.size() && swap == 0; ++number) {
        const std::string& call = complete.log[number - 1];
        if (call.starts_with("exchange_names") && call.ends_with(" 2.MSG"))
            swap = number;
    }
    ASSERT_GT(swap, 0u);
    fs.before = [&](const VirtualFileSystem::Call& call) {
        if (call.number == swap)
            fs.write_in_place("2.MSG", 164, std::string("\x09\x00", 2));
    };
    expect_second_marked_read(fs, mail, run_on(fs));
}

TEST(PassWithKeptStamps, AFarSideWriteIsSeenWhereTheHoldDoesntGuard)
{
    // A FUSE or network mount answers plain stamps from what it kept of a
    // file, which a write on the far side doesn't change: the BBS marks
    // 2.MSG read there while the daemon reads it, or after the daemon's
    // rewrite of it is written and before the daemon's last look at the
    // name, on a mount that can't swap names (bindfs), where no look comes
    // after the replace.
    const auto mail = strangers_mail(3);
    const auto mark = [](VirtualFileSystem& fs) {
        fs.write_in_place("2.MSG", 164, std::string("\x09\x00", 2));
    };
    std::string marked_read = mail.at("2.MSG");
    marked_read[164] = 9;
    marked_read[165] = 0;
    const struct {
        const char* what;
        bool can_exchange;
        // The call before which the mark comes, in the log of a pass left
        // alone: its number.
        std::function<std::size_t(const std::vector<std::string>&)> moment;
        std::string out;
    } cases[] = {
        {"during the read", true,
         [](const std::vector<std::string>& log) {
             return number_of(log, "open_to_hold 2.MSG") + 1;
         },
         returned_message_line("Stranger 1")
             + "Warning: 2.MSG is being written by another program, left alone\n"
             + returned_message_line("Stranger 3")},
        {"before the last look", false,
         [](const std::vector<std::string>& log) {
             std::size_t last_look = 0;
             for (std::size_t number = 1; number <= log.size(); ++number) {
                 const std::string& call = log[number - 1];
                 if (call.starts_with("stamp_of_name") && call.ends_with(" 2.MSG"))
                     last_look = number;
                 if (call.starts_with("replace_name") && call.ends_with(" 2.MSG"))
                     break;
             }
             return last_look;
         },
         returned_message_line("Stranger 1") + returned_message_line("Stranger 2")
             + cannot_reopen_line("2.MSG") + returned_message_line("Stranger 3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualFileSystem complete;
        complete.leases = false;
        complete.cached_stamps = true;
        complete.can_exchange = c.can_exchange;
        put_area(complete, mail);
        run_on(complete);
        const std::size_t moment = c.moment(complete.log);
        ASSERT_GT(moment, 1u);

        VirtualFileSystem fs;
        fs.leases = false;
        fs.cached_stamps = true;
        fs.can_exchange = c.can_exchange;
        put_area(fs, mail);
        fs.before = [&](const VirtualFileSystem::Call& call) {
            if (call.number == moment)
                mark(fs);
        };
        const Outcome run = run_on(fs);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(fs.content("2.MSG"), marked_read);
        EXPECT_EQ(fs.content("3.MSG"), returned_message(mail.at("3.MSG")));
        EXPECT_EQ(fs.names(), (std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG", "USER.BBS"}));
    }
}

TEST(PassWithoutExchange, LetsGoOfAMessageItCantGuardBeforeTheReplace)
{
    // A FUSE layer that can't swap names (bindfs) first renames a file that
    // is still open out of the way when another is renamed over it, and the
    // message's name leads to nothing for that moment. Where the hold
    // doesn't guard anyway, the daemon lets go of the message before the
    // replace; where it does (the lease of a local disk), it keeps it.
    for (const bool guarded : {true, false}) {
        SCOPED_TRACE(guarded ? "guarded" : "not guarded");
        VirtualFileSystem fs;
        fs.leases = guarded;
        fs.can_exchange = false;
        const auto mail = strangers_mail(2);
        put_area(fs, mail);
        std::vector<bool> held_at_replace;
        fs.before = [&](const VirtualFileSystem::Call& call) {
            if (call.operation == "replace_name")
                held_at_replace.push_back(fs.held(call.path.substr(call.path.find(' ') + 1)));
        };
        const Outcome run = run_on(fs);
        EXPECT_EQ(run.out, returned_lines(mail));
        EXPECT_EQ(held_at_replace, std::vector<bool>(2, guarded));
        for (const auto& [name, bytes] : mail)
            EXPECT_EQ(fs.content(name), returned_message(bytes)) << name;
    }
}

TEST(PassSwapBack, AnotherProgramsVersionIsNeverLeftForTheCleanUp)
{
    // The BBS marks 2.MSG read while its rewrite waits (the write waits for
    // the daemon's lease), so the daemon swaps the names back after its
    // swap; that swap back fails. The BBS's version goes back under the
    // message's name, losing only the return; or where that fails too, it
    // is kept under a name no clean-up removes, and the line says where.
    const auto mail = strangers_mail(3);
    std::string marked_read = mail.at("2.MSG");
    marked_read[164] = 9;
    marked_read[165] = 0;
    const std::string returned_2 = returned_message(mail.at("2.MSG"));
    const struct {
        const char* what;
        std::vector<std::string> failing;  // besides the swap back
        std::string kept_prefix;           // "": the BBS's version under 2.MSG
    } cases[] = {
        {"put back", {}, ""},
        {"kept beside it", {"rename_over"}, "2.MSG.kept-"},
        {"left where it is", {"rename_over", "move_to_free_name"}, ".rewrite-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualFileSystem fs;
        put_area(fs, mail);
        after_nth_call(fs, "write_whole", 2,
                       [&] { fs.write_in_place("2.MSG", 164, std::string("\x09\x00", 2)); });
        std::size_t swaps = 0;
        fs.fault = [&](const VirtualFileSystem::Call& call) {
            if (call.operation == "exchange_names" && call.path.ends_with(" 2.MSG"))
                return ++swaps == 2 ? Fault::failed : Fault::none;
            return std::find(c.failing.begin(), c.failing.end(), call.operation) != c.failing.end()
                       ? Fault::failed
                       : Fault::none;
        };
        const Outcome run = run_on(fs);
        EXPECT_EQ(swaps, 2u);
        std::vector<std::string> others;
        for (const std::string& name : fs.names()) {
            if (mail.count(name) == 0 && name != "USER.BBS")
                others.push_back(name);
        }
        const std::string before =
            returned_message_line("Stranger 1") + returned_message_line("Stranger 2");
        const std::string after = returned_message_line("Stranger 3");
        if (c.kept_prefix.empty()) {
            EXPECT_EQ(run.out, before + cannot_reopen_line("2.MSG") + after);
            EXPECT_EQ(fs.content("2.MSG"), marked_read);
            EXPECT_EQ(others, std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(others.size(), 1u);
        const std::string& kept = others[0];
        EXPECT_TRUE(kept.starts_with(c.kept_prefix)) << kept;
        EXPECT_EQ(kept.size(), c.kept_prefix.size() + 6) << kept;
        EXPECT_EQ(run.out, before
                               + "Error: 2.MSG holds the daemon's rewrite, the version another "
                                 "program wrote is kept as "
                               + kept + "\n" + after);
        EXPECT_EQ(fs.content("2.MSG"), returned_2);
        EXPECT_EQ(fs.content(kept), marked_read);
        EXPECT_EQ(run.status, 0);
        if (c.kept_prefix == "2.MSG.kept-") {
            // The next pass neither removes it nor takes it for a message.
            fs.fault = nullptr;
            fs.before = nullptr;
            EXPECT_EQ(run_on(fs).out, "");
            EXPECT_EQ(fs.content(kept), marked_read);
        }
    }
}

TEST(PassOutOfResources, StoresEveryReturnWhenTheGroupMeetsTheLimit)
{
    // What runs out while rewrites wait in the group: the disk has no room
    // for the first file's data when it is synced, though it has once the
    // others are stored and gone; or once three rewrites wait, the process
    // may have no more files open than it has then, and none is left for
    // the fourth message.
    const struct {
        const char* what;
        std::function<void(VirtualFileSystem&)> limit;
    } cases[] = {
        {"no room at the sync",
         [](VirtualFileSystem& fs) {
             fs.fault = [waits = std::size_t{0}](const VirtualFileSystem::Call& call) mutable {
                 return call.operation == "wait_writeback" && ++waits == 1 ? Fault::exhausted
                                                                           : Fault::none;
             };
         }},
        {"no descriptor for the next message",
         [](VirtualFileSystem& fs) {
             after_nth_call(fs, "write_whole", 3, [&fs] { fs.open_limit = fs.open_files(); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualFileSystem fs;
        const auto mail = strangers_mail(8);
        put_area(fs, mail);
        c.limit(fs);
        const Outcome run = run_on(fs);
        EXPECT_EQ(run.out, returned_lines(mail));
        EXPECT_EQ(run.status, 0);
        for (const auto& [name, bytes] : mail)
            EXPECT_EQ(fs.content(name), returned_message(bytes)) << name;
        EXPECT_EQ(fs.names().size(), mail.size() + 1);
        EXPECT_EQ(fs.after_power_cut(false), fs.after_power_cut(true));
    }
}

TEST_F(Pass, EveryWritebackOfAGroupStartsBeforeTheFirstWait)
{
    const auto mail = strangers_mail(5);
    put_all(mail);
    run_on(fs);
    expect_all_returned(mail);
    // The calls that put the group on the disk, in the order made.
    std::vector<std::string> started;
    std::vector<std::string> waited;
    std::vector<std::string> swapped;
    bool waited_before_a_start = false;
    for (const std::string& call : fs.log) {
        const std::string name = call.substr(call.find(' ') + 1);
        if (call.starts_with("start_writeback ")) {
            started.push_back(name);
            waited_before_a_start |= !waited.empty();
        } else if (call.starts_with("wait_writeback ")) {
            waited.push_back(name);
        } else if (call.starts_with("exchange_names ")) {
            swapped.push_back(name.substr(0, name.find(' ')));
        }
    }
    ASSERT_EQ(started.size(), mail.size());
    EXPECT_FALSE(waited_before_a_start);
    for (const std::string& name : started)
        EXPECT_TRUE(name.starts_with(".rewrite-")) << name;
    EXPECT_EQ(waited, started);
    EXPECT_EQ(swapped, started);
}

TEST(PassSync, AFailedSyncFailsThatRewriteAloneInItsGroup)
{
    // The new file of 3.MSG, in a group of five, can't be synced: an I/O
    // error, or no room each time it is tried, alone too. Only that rewrite
    // fails, with its line in its place; the other four are stored.
    for (const Fault fault : {Fault::failed, Fault::exhausted}) {
        SCOPED_TRACE(fault == Fault::failed ? "an I/O error" : "no room");
        VirtualFileSystem fs;
        const auto mail = strangers_mail(5);
        put_area(fs, mail);
        std::size_t failed_syncs = 0;
        fs.fault = [&](const VirtualFileSystem::Call& call) {
            if (call.operation != "wait_writeback"
                || fs.content(call.path) != returned_message(mail.at("3.MSG")))
                return Fault::none;
            ++failed_syncs;
            return fault;
        };
        const Outcome run = run_on(fs);
        EXPECT_EQ(failed_syncs, fault == Fault::failed ? 1u : 2u);
        EXPECT_EQ(run.out, returned_message_line("Stranger 1") + returned_message_line("Stranger 2")
                               + returned_message_line("Stranger 3") + cannot_reopen_line("3.MSG")
                               + returned_message_line("Stranger 4")
                               + returned_message_line("Stranger 5"));
        for (const auto& [name, bytes] : mail)
            EXPECT_EQ(fs.content(name), name == "3.MSG" ? bytes : returned_message(bytes)) << name;
        EXPECT_EQ(fs.names().size(), mail.size() + 1);
        EXPECT_EQ(fs.open_files(), 0u);
    }
}

TEST_F(Pass, ALineWaitsBehindAReturnStillInTheGroup)
{
    // 1.MSG is returned, 2.MSG is being written by the tosser, 3.MSG is
    // returned: the warning for 2.MSG comes after all that is said of
    // 1.MSG, its failure too where its rewrite fails at the swap.
    for (const bool swap_fails : {false, true}) {
        SCOPED_TRACE(swap_fails);
        VirtualFileSystem area;
        const auto mail = strangers_mail(3);
        put_area(area, mail);
        area.open_for_writing("2.MSG");
        std::size_t swaps = 0;
        area.fault = [&](const VirtualFileSystem::Call& call) {
            return swap_fails && call.operation == "exchange_names" && ++swaps == 1 ? Fault::failed
                                                                                    : Fault::none;
        };
        const Outcome run = run_on(area);
        EXPECT_EQ(run.out, returned_message_line("Stranger 1")
                               + (swap_fails ? cannot_reopen_line("1.MSG") : "")
                               + "Warning: 2.MSG is being written by another program, left alone\n"
                               + returned_message_line("Stranger 3"));
        EXPECT_EQ(area.content("1.MSG"),
                  swap_fails ? mail.at("1.MSG") : returned_message(mail.at("1.MSG")));
        EXPECT_EQ(area.content("2.MSG"), mail.at("2.MSG"));
    }
}

// The position in the log of the first call of `operation` (on `path`).
std::size_t first_call(const VirtualFileSystem& fs, const std::string& call)
{
    return static_cast<std::size_t>(std::find(fs.log.begin(), fs.log.end(), call) - fs.log.begin());
}

std::size_t first_call_starting(const VirtualFileSystem& fs, const std::string& start)
{
    return static_cast<std::size_t>(
        std::find_if(fs.log.begin(), fs.log.end(),
                     [&](const std::string& call) { return call.starts_with(start); })
        - fs.log.begin());
}

TEST_F(Pass, TheGroupIsFinishedWhenFullOrOld)
{
    // Full: the 65th message is read only after the first 64 are stored.
    const auto mail = strangers_mail(70);
    put_all(mail);
    run_on(fs);
    std::vector<std::string> order;
    for (const auto& [name, bytes] : mail)
        order.push_back(name);
    const std::size_t first_swap = first_call_starting(fs, "exchange_names");
    EXPECT_LT(first_call(fs, "open_to_hold " + order[63]), first_swap);
    EXPECT_GT(first_call(fs, "open_to_hold " + order[64]), first_swap);

    // Old: with 60 ms a message, the first rewrite has waited 120 ms when
    // the fourth message comes.
    VirtualFileSystem slow;
    slow.put("USER.BBS", user_file(users));
    for (const auto& [name, bytes] : strangers_mail(4))
        slow.put(name, bytes);
    slow.before = [&](const VirtualFileSystem::Call& call) {
        if (call.operation == "open_to_hold")
            slow.advance(60);
    };
    run_on(slow);
    const std::size_t slow_swap = first_call_starting(slow, "exchange_names");
    EXPECT_LT(first_call(slow, "open_to_hold 3.MSG"), slow_swap);
    EXPECT_GT(first_call(slow, "open_to_hold 4.MSG"), slow_swap);
}

// An area with something of everything the pass writes: returns, a
// nickname and then a return, a message left alone, a new message's name.
struct MixedArea {
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;  // what a complete pass leaves
    // What else is whole: 4.MSG readdressed only, by a pass whose look-up
    // of the new name failed; or returned under its nickname, by one whose
    // read of the alias file failed.
    std::map<std::string, std::vector<std::string>> also;
};

MixedArea mixed_area()
{
    MixedArea area;
    for (int i = 1; i <= 3; ++i)
        area.before[name_of(i)] = message_file({.from = "Sysop",
                                                .to = "Stranger " + std::to_string(i),
                                                .text = std::string(300, 'x')});
    area.before["4.MSG"] = message_file({.from = "Joe Random", .to = "Ghost"});
    area.before["5.MSG"] = message_file({.from = "Joe Random", .to = "Ann Other"});
    for (const auto& [name, bytes] : area.before)
        area.after[name] = returned_message(bytes);
    std::string readdressed = area.before["4.MSG"];
    readdressed.replace(36, 12, std::string("Nobody Here\0", 12));
    area.after["4.MSG"] = returned_message(readdressed);
    area.after["5.MSG"] = area.before["5.MSG"];
    area.also["4.MSG"] = {readdressed, returned_message(area.before["4.MSG"])};
    return area;
}

// Each file system: one that swaps names in one step, and one that can only
// replace a name (as Windows).
void lay_out(VirtualFileSystem& fs, const MixedArea& area, bool can_exchange)
{
    fs.can_exchange = can_exchange;
    fs.put("USER.BBS", user_file(users));
    fs.put("ALIASES.BBS", "\"Nobody Here\" = \"Ghost\"\r\n");
    for (const auto& [name, bytes] : area.before)
        fs.put(name, bytes);
}

const std::vector<std::string> with_aliases = {"-uUSER.BBS", "-aALIASES.BBS"};

bool whole(const MixedArea& area, const std::string& name, const std::string& now)
{
    const auto also = area.also.find(name);
    return now == area.before.at(name) || now == area.after.at(name)
           || (also != area.also.end()
               && std::find(also->second.begin(), also->second.end(), now) != also->second.end());
}

// After a power cut: every message there, wholly old or wholly new, and
// nothing but the area's files.
void expect_whole(const std::map<std::string, std::string>& disk, const MixedArea& area)
{
    for (const auto& [name, bytes] : area.before) {
        ASSERT_TRUE(disk.count(name)) << name;
        EXPECT_TRUE(whole(area, name, disk.at(name))) << name;
    }
    for (const auto& [name, bytes] : disk) {
        const bool known = area.before.count(name) || name == "USER.BBS" || name == "ALIASES.BBS"
                           || name.starts_with(".rewrite-");
        EXPECT_TRUE(known) << name;
    }
}

class PowerCut : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(SwapOrReplace, PowerCut, testing::Bool());

TEST_P(PowerCut, AtAnyCallLeavesEveryMessageWholeAndAfterThePassTheNewOnes)
{
    const MixedArea area = mixed_area();
    VirtualFileSystem complete;
    lay_out(complete, area, GetParam());
    ASSERT_EQ(run_on(complete, with_aliases).status, 0);
    for (const auto& [name, bytes] : area.after)
        ASSERT_EQ(complete.content(name), bytes) << name;
    // What the pass wrote is on the disk when it ends, names and all.
    EXPECT_EQ(complete.after_power_cut(false), complete.after_power_cut(true));
    const std::size_t calls = complete.log.size();

    for (std::size_t cut = 1; cut <= calls; ++cut) {
        SCOPED_TRACE("power cut before call " + std::to_string(cut));
        VirtualFileSystem fs;
        lay_out(fs, area, GetParam());
        std::map<std::string, std::string> names_synced;
        std::map<std::string, std::string> names_now;
        fs.before = [&](const VirtualFileSystem::Call& call) {
            if (call.number == cut) {
                names_synced = fs.after_power_cut(false);
                names_now = fs.after_power_cut(true);
            }
        };
        run_on(fs, with_aliases);
        // Whether the directory's latest names reached the disk or not.
        expect_whole(names_synced, area);
        expect_whole(names_now, area);
    }
}

class FailingCall : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(SwapOrReplace, FailingCall, testing::Bool());

TEST_P(FailingCall, AtAnyCallLeavesEveryMessageOldOrNewAndSaysSo)
{
    const MixedArea area = mixed_area();
    VirtualFileSystem complete;
    lay_out(complete, area, GetParam());
    run_on(complete, with_aliases);
    const std::size_t calls = complete.log.size();

    for (const Fault fault : {Fault::failed, Fault::exhausted}) {
        for (std::size_t failing = 1; failing <= calls; ++failing) {
            SCOPED_TRACE("call " + std::to_string(failing) + " fails, "
                         + (fault == Fault::failed ? "an I/O error" : "no room"));
            VirtualFileSystem fs;
            lay_out(fs, area, GetParam());
            std::string failing_call;
            fs.fault = [&](const VirtualFileSystem::Call& call) {
                if (call.number != failing)
                    return Fault::none;
                failing_call = call.operation;
                return fault;
            };
            const Outcome run = run_on(fs, with_aliases);
            for (const auto& [name, bytes] : area.before) {
                const std::string now = fs.content(name);
                EXPECT_TRUE(whole(area, name, now)) << name;
                // A message that should have changed and didn't is named
                // in a line, or the user file, the alias file or the area
                // is.
                if (now == bytes && now != area.after.at(name)) {
                    const bool said = run.out.find(" " + name + " ") != std::string::npos
                                      || run.out.find("USER.BBS") != std::string::npos
                                      || run.out.find("ALIASES.BBS") != std::string::npos
                                      || run.out.find("directory") != std::string::npos;
                    EXPECT_TRUE(said) << name << " after " << failing_call << "\n" << run.out;
                }
            }
            // Only the removal of an old content that failed leaves a
            // temporary file, for the next run to remove.
            for (const std::string& name : fs.names()) {
                if (name.starts_with(".rewrite-")) {
                    EXPECT_EQ(failing_call, "remove") << run.out;
                }
            }
            EXPECT_EQ(fs.open_files(), 0u);
        }
    }
}

TEST_F(Pass, WithoutALeaseAMessageWrittenJustNowIsLeftAlone)
{
    fs.leases = false;
    const std::string fresh = message_file({.to = "Nobody", .text = "Still coming"});
    const std::string older = message_file({.to = "Stranger", .text = "Done"});
    fs.put("FRESH.MSG", fresh, 1900);
    fs.put("OLDER.MSG", older, 2100);
    const Outcome run = run_on(fs);
    EXPECT_EQ(run.out, "Warning: FRESH.MSG is being written by another program, left alone\n"
                           + returned_message_line("Stranger"));
    EXPECT_EQ(fs.content("FRESH.MSG"), fresh);
    EXPECT_EQ(fs.content("OLDER.MSG"), returned_message(older));
}

TEST_F(Pass, WithoutALeaseAChangeIsSeenAtTheReadAndAtTheSwap)
{
    fs.leases = false;
    const auto mail = strangers_mail(2);
    put_all(mail);
    // The tosser adds to 1.MSG while it is read; the BBS marks 2.MSG read
    // in place between its read and its swap, once its new content is
    // written.
    fs.read_piece = 100;
    bool added = false;
    bool marked = false;
    std::size_t writes = 0;
    fs.before = [&](const VirtualFileSystem::Call& call) {
        if (call.operation == "read" && !added) {
            added = true;
            fs.write_in_place("1.MSG", mail.at("1.MSG").size(), "more text");
        }
        if (writes == 1 && !marked) {
            marked = true;
            fs.write_in_place("2.MSG", 164, std::string("\x09\x00", 2));
        }
        writes += call.operation == "write_whole" ? 1 : 0;
    };
    const Outcome run = run_on(fs);
    EXPECT_EQ(run.out, "Warning: 1.MSG is being written by another program, left alone\n"
                           + returned_message_line("Stranger 2") + cannot_reopen_line("2.MSG"));
    EXPECT_EQ(fs.content("1.MSG"), mail.at("1.MSG") + "more text");
    std::string marked_read = mail.at("2.MSG");
    marked_read[164] = 9;
    marked_read[165] = 0;
    EXPECT_EQ(fs.content("2.MSG"), marked_read);
}

TEST_F(Pass, AMessageThatCantBeReadWholeIsNotRouted)
{
    // A bad sector: the read fails after the first 1000 bytes; or a file
    // system that ends the reads there, as if the file did. A short
    // message to a stranger is routed all the same.
    const std::string bad = message_file({.to = "Nobody", .text = std::string(3000, 'x')});
    const std::string small = message_file({.to = "Stranger"});
    for (const bool reads_end_early : {false, true}) {
        SCOPED_TRACE(reads_end_early);
        VirtualFileSystem area;
        area.put("USER.BBS", user_file(users));
        area.put("BAD.MSG", bad);
        area.put("SMALL.MSG", small);
        area.read_piece = 1000;
        if (reads_end_early)
            area.reads_end_at = 1000;
        std::size_t reads = 0;
        area.fault = [&](const VirtualFileSystem::Call& call) {
            return !reads_end_early && call.operation == "read" && ++reads == 2 ? Fault::failed
                                                                                : Fault::none;
        };
        const Outcome run = run_on(area);
        EXPECT_EQ(run.out, "Error: BAD.MSG not found\n" + returned_message_line("Stranger"));
        EXPECT_EQ(area.content("BAD.MSG"), bad);
        EXPECT_EQ(area.content("SMALL.MSG"), returned_message(small));
    }
}

TEST_F(Pass, WaitsForAnotherDaemonAtWorkInTheArea)
{
    const auto mail = strangers_mail(2);
    put_all(mail);
    fs.lock_by_another(true);
    const std::int64_t started = fs.steady;
    fs.before = [&](const VirtualFileSystem::Call&) {
        if (fs.steady - started >= 3000 * ms)
            fs.lock_by_another(false);
    };
    const Outcome run = run_on(fs);
    EXPECT_EQ(run.out, returned_lines(mail));
    EXPECT_GE(fs.steady - started, 3000 * ms);
    expect_all_returned(mail);
}

TEST_F(Pass, GivesUpAfterTenMinutesOfAnotherDaemon)
{
    const auto mail = strangers_mail(2);
    put_all(mail);
    fs.put(".rewrite-Abc123", "a rewrite of the other daemon's");
    fs.lock_by_another(true);
    const std::int64_t started = fs.steady;
    const Outcome run = run_on(fs);
    EXPECT_EQ(run.out, "Error: Another daemon is at work in this directory\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_GE(fs.steady - started, 600000 * ms);
    EXPECT_LT(fs.steady - started, 601000 * ms);
    for (const auto& [name, bytes] : mail)
        EXPECT_EQ(fs.content(name), bytes);
    EXPECT_TRUE(fs.exists(".rewrite-Abc123"));
}

TEST_F(Pass, RemovesWhatAKilledRunLeftOnlyUnderTheLock)
{
    const char* const stale[] = {".rewrite-Abc123", ".rewrite-zzzzzz"};
    const char* const others[] = {".rewrite-Abc12", ".rewrite-Abc1234", ".rewrite_Abc123",
                                  "rewrite-Abc123", ".rewrite-ab.def",  ".rewrite-Abc 12"};
    for (const bool can_lock : {false, true}) {
        SCOPED_TRACE(can_lock);
        for (const char* name : stale)
            fs.put(name, "left by a killed run");
        for (const char* name : others)
            fs.put(name, "somebody's file");
        fs.put_other(".rewrite-Dir123");
        fs.can_lock = can_lock;
        EXPECT_EQ(run_on(fs).out, "");
        for (const char* name : stale)
            EXPECT_EQ(fs.exists(name), !can_lock) << name;
        for (const char* name : others)
            EXPECT_TRUE(fs.exists(name)) << name;
        EXPECT_TRUE(fs.exists(".rewrite-Dir123"));
    }
}

TEST(PassLockTakenAway, DropsWhatWaitsAndWaitsForTheLockAnew)
{
    // Each message is finished before the next is read (the process may
    // open so few files that a group holds one). Once 2.MSG's rewrite
    // waits, another user
    // removes the lock file and another daemon locks the new one: the
    // daemon drops that rewrite unprinted and unstored, says so, and waits
    // for the other daemon before it goes on with 3.MSG; or gives up after
    // ten minutes of it.
    const std::string taken_away = "Warning: .fidomail-lock was removed or replaced during the "
                                   "pass, the waiting rewrites are left for the next run\n";
    const auto mail = strangers_mail(3);
    const struct {
        const char* what;
        bool other_ends;
        std::string out;
        int status;
        std::vector<bool> returned;
    } cases[] = {
        {"the other daemon ends",
         true,
         returned_message_line("Stranger 1") + taken_away + returned_message_line("Stranger 3"),
         0,
         {true, false, true}},
        {"the other daemon keeps the area",
         false,
         returned_message_line("Stranger 1") + taken_away
             + "Error: Another daemon is at work in this directory\n",
         1,
         {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualFileSystem fs;
        put_area(fs, mail);
        fs.open_limit = 14;
        std::size_t writes = 0;
        fs.before = [&](const VirtualFileSystem::Call& call) {
            if (call.operation == "write_whole" && ++writes == 2) {
                fs.take_lock_away();
                fs.lock_by_another(true);
            }
            if (call.operation == "sleep" && c.other_ends)
                fs.lock_by_another(false);
        };
        const Outcome run = run_on(fs);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status);
        for (int i = 1; i <= 3; ++i) {
            const std::string& original = mail.at(name_of(i));
            EXPECT_EQ(fs.content(name_of(i)), c.returned[static_cast<std::size_t>(i - 1)]
                                                  ? returned_message(original)
                                                  : original)
                << name_of(i);
        }
        EXPECT_EQ(fs.names(), (std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG", "USER.BBS"}));
        // Nothing was put in place once the lock was gone.
        const std::size_t gone = number_of(fs.log, "still_locked");
        EXPECT_GT(gone, 0u);
        EXPECT_EQ(std::count_if(fs.log.begin(), fs.log.end(),
                                [](const std::string& call) {
                                    return call.starts_with("exchange_names")
                                           && call.ends_with(" 2.MSG");
                                }),
                  0);
        EXPECT_EQ(fs.open_files(), 0u);
    }
}

TEST_F(Pass, RunsWithoutALockItCantTakeAndSaysWhy)
{
    // Where the file system could lock but the lock file won't do, the
    // pass goes on unlocked, says so first, and leaves what may be another
    // daemon's temporary file.
    const struct {
        Fault refusal;
        const char* owner;
        std::string line;
    } cases[] = {
        {Fault::not_a_file, "",
         "Warning: .fidomail-lock is not a regular file, the pass runs without the lock\n"},
        {Fault::refused, "bob",
         "Warning: .fidomail-lock belongs to bob, the pass runs without the lock\n"},
        {Fault::refused, "",
         "Warning: Cannot lock this directory with .fidomail-lock, the pass runs without the "
         "lock\n"},
        {Fault::failed, "",
         "Warning: Cannot lock this directory with .fidomail-lock, the pass runs without the "
         "lock\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto mail = strangers_mail(2);
        put_all(mail);
        fs.put(".rewrite-Abc123", "perhaps another daemon's");
        fs.lock_refusal = c.refusal;
        fs.lock_owner = c.owner;
        const Outcome run = run_on(fs);
        EXPECT_EQ(run.out, c.line + returned_lines(mail));
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(fs.exists(".rewrite-Abc123"));
        fs.remove_name(".rewrite-Abc123");
        expect_all_returned(mail);
    }
}

TEST_F(Pass, NoMessageIsHeldWhileTheLookUpWaitsForTheUserFile)
{
    // 1.MSG is readdressed; the look-up for 2.MSG then finds USER.BBS saved
    // just now and waits for it to settle: no program may wait on 1.MSG or
    // 2.MSG meanwhile. 3.MSG is marked read by the BBS during its wait, so
    // its return gives way.
    fs.put("ALIASES.BBS", "\"Joe Random\" = \"Joey\"\r\n");
    fs.put("1.MSG", message_file({.to = "Joey"}));
    fs.put("2.MSG", message_file({.to = "Nobody"}));
    const std::string third = message_file({.to = "Stranger"});
    fs.put("3.MSG", third);
    bool held_while_waiting = false;
    bool third_read = false;
    std::size_t sleeps = 0;
    fs.before = [&](const VirtualFileSystem::Call& call) {
        if (call.operation == "open_to_hold" && call.path != "1.MSG")
            fs.put("USER.BBS", user_file(users), 0);
        third_read |= call.operation == "open_to_hold" && call.path == "3.MSG";
        if (call.operation == "sleep") {
            ++sleeps;
            held_while_waiting |= fs.content("1.MSG") == message_file({.to = "Joey"})
                                  || fs.held("1.MSG") || fs.held("2.MSG") || fs.held("3.MSG");
            if (third_read && fs.content("3.MSG") == third)
                fs.write_in_place("3.MSG", 164, std::string("\x09\x00", 2));
        }
    };
    const Outcome run = run_on(fs, {"-uUSER.BBS", "-aALIASES.BBS"});
    EXPECT_EQ(run.out, returned_message_line("Nobody") + returned_message_line("Stranger")
                           + cannot_reopen_line("3.MSG"));
    EXPECT_GT(sleeps, 0u);
    EXPECT_FALSE(held_while_waiting);
    std::string marked = third;
    marked[164] = 9;
    marked[165] = 0;
    EXPECT_EQ(fs.content("3.MSG"), marked);
}

TEST_F(Pass, AMessageRemovedWhileTheLookUpWaitsIsNotMadeAnew)
{
    // The look-up for 1.MSG finds USER.BBS saved just now and lets go of
    // the message while it waits; the BBS deletes the message meanwhile.
    // Its return must not bring it back under its free name.
    fs.put("1.MSG", message_file({.to = "Nobody"}));
    fs.put("USER.BBS", user_file(users), 0);
    bool removed = false;
    fs.before = [&](const VirtualFileSystem::Call& call) {
        if (call.operation == "sleep" && !removed) {
            removed = true;
            fs.remove_name("1.MSG");
        }
    };
    const Outcome run = run_on(fs);
    EXPECT_TRUE(removed);
    EXPECT_EQ(run.out, returned_message_line("Nobody") + cannot_reopen_line("1.MSG"));
    EXPECT_EQ(fs.names(), std::vector<std::string>{"USER.BBS"});
}

class WaitingWriter : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(SwapOrReplace, WaitingWriter, testing::Bool());

TEST_P(WaitingWriter, MakesTheRewriteOfItsMessageGiveWay)
{
    // The BBS marks 2.MSG read while its rewrite waits in the group: its
    // write waits for the daemon's lease, the rewrite gives way, and the
    // mark lands on the message as it was.
    VirtualFileSystem fs;
    fs.can_exchange = GetParam();
    const auto mail = strangers_mail(3);
    put_area(fs, mail);
    after_nth_call(fs, "write_whole", 2,
                   [&] { fs.write_in_place("2.MSG", 164, std::string("\x09\x00", 2)); });
    expect_second_marked_read(fs, mail, run_on(fs));
}

}  // namespace
