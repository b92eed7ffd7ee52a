#include "user_file.h"

#include <string>

#include <gtest/gtest.h>

#include "support.h"
#include "virtual_file_system.h"

namespace {

const std::string thirty_five(35, 'L');
constexpr std::int64_t ms = 1000000;

// A look-up in a user file of the virtual file system.
class Lookup : public testing::Test {
protected:
    UserLookup find(const std::string& name) { return find_user(area, "USER.BBS", name); }
    // How long the look-ups took, by the file system's clock.
    std::int64_t waited_ms() const { return (fs.steady - started) / ms; }

    VirtualFileSystem fs;
    CapturedConsole console;
    MessageArea area{fs, console};
    const std::int64_t started = fs.steady;
};

TEST_F(Lookup, MatchesWholeNamesRecordByRecord)
{
    const struct {
        const char* what;
        std::string file;
        std::string name;
        UserLookup answer;
    } cases[] = {
        {"first record", user_file({"Sysop", "Joe Random", "Ann Other"}), "Sysop",
         UserLookup::found},
        {"last record", user_file({"Sysop", "Joe Random", "Ann Other"}), "Ann Other",
         UserLookup::found},
        {"other letter case", user_file({"Sysop", "Joe Random"}), "joe random",
         UserLookup::not_found},
        {"trailing blank", user_file({"Sysop", "Joe Random"}), "Joe Random ",
         UserLookup::not_found},
        {"last letter missing", user_file({"Sysop", "Joe Random"}), "Joe Rando",
         UserLookup::not_found},
        {"record goes on", user_file({"Joe Randomly"}), "Joe Random", UserLookup::not_found},
        {"bytes behind the NUL", user_file({"Joe"}, 'x'), "Joe", UserLookup::found},
        {"duplicates", user_file({"Joe", "Joe"}), "Joe", UserLookup::found},
        {"empty name, empty file", "", "", UserLookup::found},
        {"empty name, any file", user_file({"Sysop"}, 'x'), "", UserLookup::found},
        {"empty file", "", "Sysop", UserLookup::not_found},
        {"record of NUL first", user_file({"", "Sysop"}), "Sysop", UserLookup::found},
        {"35 characters", user_file({"Sysop", thirty_five}), thirty_five, UserLookup::found},
        {"36-character record", user_file({thirty_five + "L"}), thirty_five, UserLookup::not_found},
        {"somebody else", user_file({"Sysop", "Joe Random"}), "Nobody", UserLookup::not_found},
        {"beyond the first read",
         user_file(std::vector<std::string>(1000, "Former")) + user_file({"Late"}), "Late",
         UserLookup::found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs.put("USER.BBS", c.file);
        EXPECT_EQ(find(c.name), c.answer);
    }
    EXPECT_EQ(waited_ms(), 0);
}

TEST_F(Lookup, ACutLastRecordIsTheBytesThereFollowedByNuls)
{
    // Three records and 20 bytes of a fourth.
    fs.put("USER.BBS", user_file({"Sysop", "Joe Random", "Xobby"})
                           + std::string("Cut Name\0tail bytes", 20).substr(0, 20));
    for (const char* name : {"Sysop", "Joe Random", "Xobby", "Cut Name"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find(name), UserLookup::found);
    }
    // The cut record's name is whole, as any record's: no start of it is a
    // user.
    for (const char* name : {"Cut", "Cut Nam"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find(name), UserLookup::not_found);
    }
    // A piece without a NUL over the start of the record before it must not
    // make up a name the file doesn't hold.
    fs.put("USER.BBS", user_file({"Sysop", "Xobby"}) + "B");
    EXPECT_EQ(find("Bobby"), UserLookup::not_found);
    EXPECT_EQ(find("B"), UserLookup::found);
    EXPECT_EQ(find("Xobby"), UserLookup::found);
}

TEST_F(Lookup, AFileThatCantBeReadIsNoAnswer)
{
    EXPECT_EQ(find("Sysop"), UserLookup::unreadable);  // missing
    fs.put_other("USER.BBS");
    EXPECT_EQ(find("Sysop"), UserLookup::unreadable);
    fs.put("USER.BBS", user_file({"Sysop", "Joe Random"}));
    fs.fault = [](const VirtualFileSystem::Call& call) {
        return call.operation == "read" ? Fault::failed : Fault::none;
    };
    EXPECT_EQ(find("Joe Random"), UserLookup::unreadable);
    // A file system that ends the reads before the end of a file that
    // stays as it was: what it didn't give is not known. A user in what it
    // gave is one all the same.
    fs.fault = nullptr;
    fs.reads_end_at = 180;
    EXPECT_EQ(find("Joe Random"), UserLookup::unreadable);
    EXPECT_EQ(find("Sysop"), UserLookup::found);
}

TEST(FindUser, AFileThatOpensButCantBeReadIsNoAnswerOnTheDisk)
{
    TempDir dir;
    const UnreadableFile unreadable(dir);
    if (!unreadable.available())
        GTEST_SKIP() << "wine keeps no byte-range lock against reads";
    CapturedConsole console;
    MessageArea area(system_file_system(), console);
    EXPECT_EQ(find_user(area, unreadable.path().c_str(), "Sysop"), UserLookup::unreadable);
    EXPECT_EQ(find_user(area, (dir / "MISSING.BBS").c_str(), "Sysop"), UserLookup::unreadable);
    EXPECT_EQ(find_user(area, dir.path().c_str(), "Sysop"), UserLookup::unreadable);
}

TEST_F(Lookup, AStrangerOnlyOnTheWordOfASettledFile)
{
    // Written half a second ago: nobody is a stranger before it is two
    // seconds old. A user is found at once all the same.
    fs.put("USER.BBS", user_file({"Sysop"}), 500);
    EXPECT_EQ(find("Sysop"), UserLookup::found);
    EXPECT_EQ(waited_ms(), 0);
    EXPECT_EQ(find("Nobody"), UserLookup::not_found);
    EXPECT_GE(waited_ms(), 1500);
    EXPECT_LT(waited_ms(), 1600);
    // Settled now: the next stranger is one at once.
    const std::int64_t before = fs.steady;
    EXPECT_EQ(find("Somebody"), UserLookup::not_found);
    EXPECT_EQ(fs.steady - before < ms, true);
}

TEST_F(Lookup, AFileBeingSavedIsWaitedFor)
{
    // The sysop's tool has emptied USER.BBS and written its first record
    // when the look-up comes; the rest follows a second later, and the file
    // is shorter than before.
    fs.put("USER.BBS", user_file({"Sysop", "Gone User", "Joe Random", "Ann Other"}));
    fs.put("USER.BBS", user_file({"Sysop"}), 0);
    const std::int64_t saved_at = fs.steady + 1000 * ms;
    bool saved = false;
    fs.before = [&](const VirtualFileSystem::Call&) {
        if (!saved && fs.steady >= saved_at) {
            saved = true;
            fs.write_in_place("USER.BBS", 180, user_file({"Joe Random", "Ann Other"}));
        }
    };
    EXPECT_EQ(find("Ann Other"), UserLookup::found);
    EXPECT_TRUE(saved);
    // A file that shrank and settled is a good file.
    EXPECT_EQ(find("Gone User"), UserLookup::not_found);
    EXPECT_GE(waited_ms(), 3000);
}

TEST_F(Lookup, AFileThatKeepsChangingIsNoAnswerAndIsNotWaitedForTwice)
{
    fs.put("USER.BBS", user_file({"Sysop"}), 0);
    std::int64_t next_change = fs.steady;
    fs.before = [&](const VirtualFileSystem::Call&) {
        if (fs.steady >= next_change) {
            next_change = fs.steady + 300 * ms;
            fs.write_in_place("USER.BBS", 0, "Sysop");
        }
    };
    EXPECT_EQ(find("Nobody"), UserLookup::unsettled);
    EXPECT_GE(waited_ms(), 5000);
    EXPECT_LT(waited_ms(), 5400);
    // The same unsettled state: no second wait.
    fs.before = nullptr;
    const std::int64_t before = fs.steady;
    EXPECT_EQ(find("Somebody"), UserLookup::unsettled);
    EXPECT_LT(fs.steady - before, ms);
}

TEST_F(Lookup, AFileChangedDuringTheLookUpIsReadAgainWhateverItsTime)
{
    // After the first record is read, the sysop's tool puts New User in
    // Gone User's place and keeps the file's old time; or saves the file
    // anew under another name, also dated an hour back, and renames it in.
    for (const bool renamed_in : {false, true}) {
        SCOPED_TRACE(renamed_in ? "renamed in" : "written in place");
        fs.put("USER.BBS", user_file({"Gone User", "Sysop", "Ann Other"}));
        fs.read_piece = 180;
        std::size_t reads = 0;
        fs.before = [&](const VirtualFileSystem::Call& call) {
            if (call.operation == "read" && ++reads == 2) {
                if (renamed_in) {
                    fs.put("USER.NEW", user_file({"New User", "Sysop", "Ann Other"}));
                    fs.rename("USER.NEW", "USER.BBS");
                } else {
                    fs.write_in_place("USER.BBS", 0, user_file({"New User"}));
                }
                fs.set_modified("USER.BBS", 3600 * 1000);
            }
        };
        EXPECT_EQ(find("New User"), UserLookup::found);
        EXPECT_GT(reads, 4u);
        fs.before = nullptr;
    }
}

TEST_F(Lookup, AFileDatedAheadOfTheClockSettlesByBeingSeenUnchanged)
{
    // A file server whose clock is a minute ahead.
    fs.put("USER.BBS", user_file({"Sysop"}), -60 * 1000);
    EXPECT_EQ(find("Nobody"), UserLookup::not_found);
    EXPECT_GE(waited_ms(), 2000);
    EXPECT_LT(waited_ms(), 2100);
}

TEST_F(Lookup, NoDescriptorFreeFinishesTheGroupAndTriesOnceMore)
{
    // A rewrite waits in the group; the look-up then finds no descriptor
    // free until the group is finished.
    fs.put("USER.BBS", user_file({"Sysop"}));
    fs.put("1.MSG", "old");
    std::size_t got = 0;
    char buffer[16];
    ASSERT_EQ(area.hold("1.MSG", buffer, sizeof buffer, got), HoldOutcome::held);
    area.rewrite("1.MSG", "new", 3, "failed\n");
    area.release();
    fs.open_limit = fs.open_files();
    EXPECT_EQ(find("Sysop"), UserLookup::found);
    EXPECT_EQ(fs.content("1.MSG"), "new");
    EXPECT_EQ(console.printed, "");
    // With no descriptor at all, the file can't be read, and the look-up
    // says why.
    fs.open_limit = 0;
    EXPECT_EQ(find("Sysop"), UserLookup::no_descriptor);
}

}  // namespace
