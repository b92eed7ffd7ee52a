#include "settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const std::string& usage = daemon_usage;
const std::string default_user = default_user_file_path;
const std::string default_alias = default_alias_file_path;

// Parses `words` as the command line after the program name and returns
// what was printed.
std::string parse(const std::vector<std::string>& words)
{
    // Holds pointers into `words`, not copies; "daemon" fills argv[0], which the parser skips.
    std::vector<const char*> argv{"daemon"};
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    // Capture has to start before the parse; fetching the text also ends it, so the next row can
    // capture again.
    testing::internal::CaptureStdout();
    parse_arguments(static_cast<int>(argv.size()), argv.data());
    return testing::internal::GetCapturedStdout();
}

TEST(ParseArguments, SetsPathsAndJoinsTheNameWords)
{
    // Shows that paths aren't cut as names are. With '-' in place of its leading slash it reads as
    // option 'v', which prints the usage.
    const std::string long_path = "/very/" + std::string(500, 'p') + "/USER.BBS";
    // An empty word leaves the joining cursor at 0 only while the name is empty: {"", "Bot"} gives
    // "Bot", but {"Bot", ""} gives "Bot " with its blank.
    const struct {
        std::vector<std::string> words;
        std::string user, alias, name, printed;
    } cases[] = {
        {{}, default_user, default_alias, "Mailer Daemon", ""},
        {{"Post", "Master"}, default_user, default_alias, "Post Master", ""},
        {{"Post", "-uUSERS.DAT", "Master"}, "USERS.DAT", default_alias, "Post Master", ""},
        {{"-user.bbs"}, "ser.bbs", default_alias, "Mailer Daemon", ""},
        {{"-u", "USER.BBS"}, "", default_alias, "USER.BBS", ""},
        {{"-UU.BBS", "-AA.BBS"}, "U.BBS", "A.BBS", "Mailer Daemon", ""},
        {{"-a"}, default_user, "", "Mailer Daemon", ""},
        {{"-a", "-aNAMES.TXT"}, default_user, "NAMES.TXT", "Mailer Daemon", ""},
        {{"-uone", "-utwo"}, "two", default_alias, "Mailer Daemon", ""},
        {{"-x"}, default_user, default_alias, "Mailer Daemon", usage},
        {{"-x", "-y"}, default_user, default_alias, "Mailer Daemon", usage + usage},
        {{"-"}, default_user, default_alias, "Mailer Daemon", usage},
        {{"-x", "-uU", "Bot", "-xU"}, "U", default_alias, "Bot", usage + usage},
        {{"-" + long_path.substr(1)}, default_user, default_alias, "Mailer Daemon", usage},
        {{"-u" + long_path}, long_path, default_alias, "Mailer Daemon", ""},
        {{std::string(40, 'n')}, default_user, default_alias, std::string(35, 'n'), ""},
        {{std::string(300, 'a'), std::string(300, 'b')},
         default_user,
         default_alias,
         std::string(35, 'a'),
         ""},
        {{"A", "B", "C"}, default_user, default_alias, "A B C", ""},
        {{"", "Bot"}, default_user, default_alias, "Bot", ""},
        {{"Bot", ""}, default_user, default_alias, "Bot ", ""},
        {{"A", "", "B"}, default_user, default_alias, "A  B", ""},
        {{""}, default_user, default_alias, "", ""},
        {{"", "", "Bot"}, default_user, default_alias, "Bot", ""},
        {{"Mailer", "Daemon", "of", "the", "Old", "Board", "Number", "Two"},
         default_user,
         default_alias,
         "Mailer Daemon of the Old Board Numb",
         ""},
    };
    for (const auto& c : cases) {
        // Brackets make empty words visible in a failure message; the cut to 20 characters keeps
        // long paths short.
        std::string trace;
        for (const std::string& word : c.words)
            trace += "[" + word.substr(0, 20) + "] ";
        SCOPED_TRACE(trace);
        // Comes first, since this call fills the settings checked below.
        EXPECT_EQ(parse(c.words), c.printed);
        EXPECT_EQ(settings.userFilePath, c.user);
        EXPECT_EQ(settings.aliasFilePath, c.alias);
        EXPECT_EQ(settings.daemonName, c.name);
    }
}

TEST(CommandLineRequest, OnlyOneArgumentAloneAsksForTheUsageOrTheVersion)
{
    const Request windows_help = windows_platform ? Request::usage : Request::pass;
    const struct {
        std::vector<std::string> words;
        Request request;
    } cases[] = {
        {{"--help"}, Request::usage},
        {{"--version"}, Request::version},
        {{"/?"}, windows_help},
        {{}, Request::pass},
        {{"--help", "-uUSER.BBS"}, Request::pass},
        {{"-a", "--help"}, Request::pass},
        {{"--version", "--help"}, Request::pass},
        {{"--help", ""}, Request::pass},
        {{"--HELP"}, Request::pass},
        {{"-help"}, Request::pass},
        {{"--help "}, Request::pass},
        {{"--versions"}, Request::pass},
        {{"--"}, Request::pass},
        {{"/?", "Bot"}, Request::pass},
        {{"/help"}, Request::pass},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"daemon"};
        std::string trace;
        for (const std::string& word : c.words) {
            argv.push_back(word.c_str());
            trace += "[" + word + "] ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(command_line_request(static_cast<int>(argv.size()), argv.data()), c.request);
    }
}

}  // namespace
