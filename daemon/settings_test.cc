#include "settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const std::string& usage = daemon_usage;

// Parses `words` as the command line after the program name and returns
// what was printed.
std::string parse(const std::vector<std::string>& words)
{
    std::vector<const char*> argv{"daemon"};
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    testing::internal::CaptureStdout();
    parse_arguments(static_cast<int>(argv.size()), argv.data());
    return testing::internal::GetCapturedStdout();
}

TEST(ParseArguments, SetsPathsAndJoinsTheNameWords)
{
    const std::string long_path = "/very/" + std::string(500, 'p') + "/USER.BBS";
    const struct {
        std::vector<std::string> words;
        std::string user, alias, name, printed;
    } cases[] = {
        {{}, "/fido/USER.BBS", "/fido/ALIASES.BBS", "Mailer Daemon", ""},
        {{"Post", "Master"}, "/fido/USER.BBS", "/fido/ALIASES.BBS", "Post Master", ""},
        {{"Post", "-uUSERS.DAT", "Master"}, "USERS.DAT", "/fido/ALIASES.BBS", "Post Master", ""},
        {{"-user.bbs"}, "ser.bbs", "/fido/ALIASES.BBS", "Mailer Daemon", ""},
        {{"-u", "USER.BBS"}, "", "/fido/ALIASES.BBS", "USER.BBS", ""},
        {{"-UU.BBS", "-AA.BBS"}, "U.BBS", "A.BBS", "Mailer Daemon", ""},
        {{"-a"}, "/fido/USER.BBS", "", "Mailer Daemon", ""},
        {{"-a", "-aNAMES.TXT"}, "/fido/USER.BBS", "NAMES.TXT", "Mailer Daemon", ""},
        {{"-uone", "-utwo"}, "two", "/fido/ALIASES.BBS", "Mailer Daemon", ""},
        {{"-x"}, "/fido/USER.BBS", "/fido/ALIASES.BBS", "Mailer Daemon", usage},
        {{"-x", "-y"}, "/fido/USER.BBS", "/fido/ALIASES.BBS", "Mailer Daemon", usage + usage},
        {{"-"}, "/fido/USER.BBS", "/fido/ALIASES.BBS", "Mailer Daemon", usage},
        {{"-x", "-uU", "Bot", "-xU"}, "U", "/fido/ALIASES.BBS", "Bot", usage + usage},
        {{"-" + long_path.substr(1)}, "/fido/USER.BBS", "/fido/ALIASES.BBS", "Mailer Daemon", usage},
        {{"-u" + long_path}, long_path, "/fido/ALIASES.BBS", "Mailer Daemon", ""},
        {{std::string(40, 'n')}, "/fido/USER.BBS", "/fido/ALIASES.BBS", std::string(35, 'n'), ""},
        {{std::string(300, 'a'), std::string(300, 'b')}, "/fido/USER.BBS", "/fido/ALIASES.BBS",
         std::string(35, 'a'), ""},
        {{"A", "B", "C"}, "/fido/USER.BBS", "/fido/ALIASES.BBS", "A B C", ""},
        {{"", "Bot"}, "/fido/USER.BBS", "/fido/ALIASES.BBS", "Bot", ""},
        {{"Bot", ""}, "/fido/USER.BBS", "/fido/ALIASES.BBS", "Bot ", ""},
        {{"A", "", "B"}, "/fido/USER.BBS", "/fido/ALIASES.BBS", "A  B", ""},
        {{""}, "/fido/USER.BBS", "/fido/ALIASES.BBS", "", ""},
        {{"", "", "Bot"}, "/fido/USER.BBS", "/fido/ALIASES.BBS", "Bot", ""},
        {{"Mailer", "Daemon", "of", "the", "Old", "Board", "Number", "Two"},
         "/fido/USER.BBS", "/fido/ALIASES.BBS", "Mailer Daemon of the Old Board Numb", ""},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const std::string& word : c.words)
            trace += "[" + word.substr(0, 20) + "] ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(parse(c.words), c.printed);
        EXPECT_EQ(settings.userFilePath, c.user);
        EXPECT_EQ(settings.aliasFilePath, c.alias);
        EXPECT_EQ(settings.daemonName, c.name);
    }
}

}  // namespace
