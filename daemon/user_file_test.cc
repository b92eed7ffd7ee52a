#include "user_file.h"

#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const std::string thirty_five(35, 'L');

TEST(FindUser, MatchesWholeNamesRecordByRecord)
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
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "USER.BBS", c.file);
        EXPECT_EQ(find_user((dir / "USER.BBS").c_str(), c.name), c.answer);
    }
}

TEST(FindUser, ACutLastRecordIsTheBytesThereFollowedByNuls)
{
    TempDir dir;
    // Three records and 20 bytes of a fourth.
    const std::string cut = user_file({"Sysop", "Joe Random", "Xobby"})
                            + std::string("Cut Name\0tail bytes", 20).substr(0, 20);
    write_file(dir / "USER.BBS", cut);
    const std::string path = dir / "USER.BBS";
    for (const char* name : {"Sysop", "Joe Random", "Xobby", "Cut Name"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_user(path.c_str(), name), UserLookup::found);
    }
    // A piece without a NUL over the start of the record before it must not
    // make up a name the file doesn't hold.
    write_file(dir / "USER.BBS", user_file({"Sysop", "Xobby"}) + "B");
    EXPECT_EQ(find_user(path.c_str(), "Bobby"), UserLookup::not_found);
    EXPECT_EQ(find_user(path.c_str(), "B"), UserLookup::found);
    EXPECT_EQ(find_user(path.c_str(), "Xobby"), UserLookup::found);
}

TEST(FindUser, AFileThatCantBeReadIsNoAnswer)
{
    TempDir dir;
    EXPECT_EQ(find_user((dir / "MISSING.BBS").c_str(), "Sysop"), UserLookup::unreadable);
    EXPECT_EQ(find_user(dir.path().c_str(), "Sysop"), UserLookup::unreadable);
}

TEST(FindUser, AFileThatOpensButCantBeReadIsNoAnswer)
{
    TempDir dir;
    const UnreadableFile unreadable(dir);
    if (!unreadable.available())
        GTEST_SKIP() << "wine keeps no byte-range lock against reads";
    EXPECT_EQ(find_user(unreadable.path().c_str(), "Sysop"), UserLookup::unreadable);
}

}  // namespace
