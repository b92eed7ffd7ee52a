// The daemon's manual page against the texts the daemon prints: the usage
// text with its built-in defaults, the defaults themselves and every console
// line. A sysop reads the page to learn what a line means, so a line changed
// in the code and not in the page fails here.
//
// The page's roff is turned into plain text by the simple rules of
// plain_text below, enough for how the pages are written; groff is not
// needed. The page shows each %s and %lu of a console line as an italic
// word, which the plain text puts in braces, so "Error: %s not found" must
// stand in the page as a line "Error: {WORD} not found".

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "alias.h"
#include "return_to_sender.h"
#include "routing.h"
#include "settings.h"

namespace {

// The characters of a text line, or of the arguments of a font macro, as
// groff prints them on a UTF-8 terminal, in plain text:
// - \- \e \\ \(dq \(aq \(lq \(rq \(bu \(em \(en \(mu \~ and "\ " are the
//   characters they print; \& \| \^ \% print nothing;
// - a plain - prints as the hyphen U+2010 and a plain ' as U+2019, as groff
//   prints them, so a console line whose minus signs aren't written \- (and
//   wouldn't paste into a shell or a grep) doesn't pass for the program's;
// - text in italic (from \fI to \fR, \fB, \fP or the end of a macro line)
//   is put in braces;
// - any other escape prints U+FFFD, which no console line holds.
class RoffText {
public:
    void add(std::string_view roff, std::string& out)
    {
        for (std::size_t i = 0; i < roff.size(); ++i) {
            const char c = roff[i];
            if (c == '-') {
                out += "\u2010";
            } else if (c == '\'') {
                out += "\u2019";
            } else if (c != '\\' || i + 1 == roff.size()) {
                out += c;
            } else {
                i = escape(roff, i + 1, out);
            }
        }
    }

    void set_font(char font, std::string& out)
    {
        if (font == 'P')
            font = previous_;
        if (font != 'I' && font != 'B')
            font = 'R';
        if (font == 'I' && current_ != 'I')
            out += '{';
        if (font != 'I' && current_ == 'I')
            out += '}';
        previous_ = current_;
        current_ = font;
    }

    // A font macro's fonts end with its line.
    void end_macro(std::string& out)
    {
        set_font('R', out);
        previous_ = 'R';
    }

private:
    // Prints the escape whose name starts at roff[i]; returns the position of
    // its last character.
    std::size_t escape(std::string_view roff, std::size_t i, std::string& out)
    {
        switch (roff[i]) {
        case '-':
            out += '-';
            return i;
        case 'e':
        case '\\':
            out += '\\';
            return i;
        case '~':
        case ' ':
            out += ' ';
            return i;
        case '&':
        case '|':
        case '^':
        case '%':
            return i;
        case 'f':
            if (i + 1 < roff.size()) {
                set_font(roff[i + 1], out);
                return i + 1;
            }
            break;
        case '(':
            if (i + 2 < roff.size()) {
                out += special_character(roff.substr(i + 1, 2));
                return i + 2;
            }
            break;
        }
        out += "\uFFFD";
        return i;
    }

    static std::string special_character(std::string_view name)
    {
        static const std::pair<std::string_view, std::string_view> table[] = {
            {"dq", "\""},     {"aq", "'"},      {"lq", "\u201C"}, {"rq", "\u201D"},
            {"bu", "\u2022"}, {"em", "\u2014"}, {"en", "\u2013"}, {"mu", "\u00D7"},
        };
        for (const auto& [known, printed] : table) {
            if (name == known)
                return std::string(printed);
        }
        return "\uFFFD";
    }

    char current_ = 'R';
    char previous_ = 'R';
};

// The arguments of a macro line, after the macro's name: words split at
// blanks, or "quoted" with blanks inside and "" for a double quote.
std::vector<std::string> macro_arguments(std::string_view rest)
{
    std::vector<std::string> arguments;
    std::size_t i = 0;
    for (;;) {
        while (i < rest.size() && rest[i] == ' ')
            ++i;
        if (i == rest.size())
            return arguments;
        std::string argument;
        if (rest[i] == '"') {
            for (++i; i < rest.size(); ++i) {
                if (rest[i] == '"') {
                    if (i + 1 < rest.size() && rest[i + 1] == '"') {
                        argument += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                argument += rest[i];
            }
        } else {
            for (; i < rest.size() && rest[i] != ' '; ++i) {
                argument += rest[i];
                if (rest[i] == '\\' && i + 1 < rest.size())
                    argument += rest[++i];
            }
        }
        arguments.push_back(argument);
    }
}

// The page as plain text, one line for each line of text in the source:
// - a line of text is kept, with its escapes printed as RoffText says; a
//   page shows a console line in a .EX block, one source line to a printed
//   line, so it comes out whole, its line breaks kept;
// - the font macros (.B .I and .BR .BI .IB .IR .RB .RI, whose arguments take
//   turns in two fonts) and the headings (.SH .SS) become a line of their
//   arguments, joined as groff joins them;
// - every other request or macro line, and every comment, is dropped.
// The text begins with a line feed, so each of its lines follows one.
std::string plain_text(std::string_view roff)
{
    RoffText text;
    std::string out = "\n";
    std::size_t start = 0;
    while (start < roff.size()) {
        std::size_t end = roff.find('\n', start);
        if (end == std::string_view::npos)
            end = roff.size();
        const std::string_view line = roff.substr(start, end - start);
        start = end + 1;
        if (line.empty() || (line[0] != '.' && line[0] != '\'')) {
            text.add(line, out);
            out += '\n';
            continue;
        }
        const std::size_t blank = line.find(' ');
        const std::string_view name =
            line.substr(1, blank == std::string_view::npos ? line.npos : blank - 1);
        const std::vector<std::string> arguments =
            macro_arguments(blank == std::string_view::npos ? "" : line.substr(blank + 1));
        std::string fonts;
        if (name == "B" || name == "I" || name == "SH" || name == "SS")
            fonts = std::string(1, name == "I" ? 'I' : 'B');
        else if (name.size() == 2 && std::string_view("BIR").find(name[0]) != name.npos
                 && std::string_view("BIR").find(name[1]) != name.npos && name[0] != name[1])
            fonts = name;
        if (fonts.empty())
            continue;
        for (std::size_t a = 0; a < arguments.size(); ++a) {
            // .B and .I join their words with blanks, the others without.
            if (a > 0 && fonts.size() == 1)
                out += ' ';
            text.set_font(fonts[fonts.size() == 1 ? 0 : a % 2], out);
            text.add(arguments[a], out);
        }
        text.end_macro(out);
        out += '\n';
    }
    return out;
}

std::string read_page(const char* name)
{
    std::ifstream file(std::string(MANPAGE_DIR) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The console line as the page must show it, whole lines from the start of
// a line: each %s or %lu stands for an italic word.
struct PageLine {
    std::regex pattern;
    std::string shown;  // for the failure message
};

PageLine page_line(std::string_view format)
{
    std::string pattern = "\\n";
    std::string shown;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format.substr(i, 2) == "%s" || format.substr(i, 3) == "%lu") {
            pattern += "\\{[^{}\\n]+\\}";
            shown += "{WORD}";
            i += format[i + 1] == 's' ? 1 : 2;
            continue;
        }
        if (format[i] == '\n')
            pattern += "\\n";
        else if (std::string_view("^$\\.*+?()[]{}|/").find(format[i]) != std::string_view::npos)
            pattern += {'\\', format[i]};
        else
            pattern += format[i];
        shown += format[i];
    }
    return {std::regex(pattern), shown};
}

// Named as the file is, so that ctest -R manpage runs these tests.
class manpage : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        page_ = new std::string(plain_text(read_page("daemon.1")));
        ASSERT_GT(page_->size(), 1000u) << "daemon.1 is missing or nearly empty in " MANPAGE_DIR;
    }
    static void TearDownTestSuite() { delete page_; }

    static std::string usage()
    {
        const int size = std::snprintf(nullptr, 0, usage_text, default_user_file_path,
                                       default_alias_file_path, default_daemon_name);
        std::string text(static_cast<std::size_t>(size) + 1, '\0');
        std::snprintf(text.data(), text.size(), usage_text, default_user_file_path,
                      default_alias_file_path, default_daemon_name);
        text.resize(static_cast<std::size_t>(size));
        return text;
    }

    static std::string* page_;
};
std::string* manpage::page_ = nullptr;

TEST_F(manpage, PlainTextFollowsTheRoff)
{
    const std::string roff = ".\\\" a comment\n"
                             ".SH \"EXIT STATUS\"\n"
                             ".TP\n"
                             ".BI \\-u path\n"
                             ".BR fidomail (5),\n"
                             ".B \"Mailer Daemon\" too\n"
                             "Error: \\fIFILE\\fP not found\n"
                             "re-enter \\(dqit\\(dq in \\efido\\& \\(xx\n"
                             ".EX\n"
                             "       \\-u default: /fido/USER.BBS\n"
                             ".EE\n";
    EXPECT_EQ(plain_text(roff), "\n"
                                "EXIT STATUS\n"
                                "-u{path}\n"
                                "fidomail(5),\n"
                                "Mailer Daemon too\n"
                                "Error: {FILE} not found\n"
                                "re\u2010enter \"it\" in \\fido \uFFFD\n"
                                "       -u default: /fido/USER.BBS\n");
}

TEST_F(manpage, ConsoleLinesMatchOnlyAsTheyStand)
{
    const std::string page = plain_text("Error: \\fIPATH\\fP not found\n"
                                        "Error: Aliasfile on line \\fIN\\fP\n"
                                        "       Cannot find opening \"\n"
                                        "       Line: \\fILINE\\fP\n"
                                        "Error: FILE not found\n"
                                        "\\-mail to \"\\fINAME\\fP\" returned to sender!\n");
    const auto shows = [&](const char* format) {
        return std::regex_search(page, page_line(format).pattern);
    };
    EXPECT_TRUE(shows("Error: %s not found\n"));
    EXPECT_TRUE(
        shows("Error: Aliasfile on line %lu\n       Cannot find opening \"\n       Line: %s\n"));
    EXPECT_FALSE(shows("Error: %s not found!\n"));
    EXPECT_FALSE(shows("rror: %s not found\n"));  // only from the start of a line
    EXPECT_FALSE(
        shows("Error: Aliasfile on line %lu\n      Cannot find opening \"\n       Line: %s\n"));
    EXPECT_FALSE(shows("-mail to \"%s\" returned to sender\n"));  // the whole line
    EXPECT_FALSE(shows("Error: %s %s not found\n"));
}

TEST_F(manpage, DaemonPageShowsTheUsageTextWithTheDefaults)
{
    EXPECT_NE(page_->find("\n" + usage()), std::string::npos)
        << "daemon.1 lacks the usage text as the daemon prints it:\n"
        << usage();
}

TEST_F(manpage, DaemonPageNamesTheDefaultsBesideTheUsageText)
{
    std::string rest = *page_;
    const std::size_t usage_at = rest.find(usage());
    if (usage_at != std::string::npos)
        rest.erase(usage_at, usage().size());
    for (const char* value : {default_user_file_path, default_alias_file_path, default_daemon_name})
        EXPECT_NE(rest.find(value), std::string::npos)
            << "daemon.1 never names the default " << value;
}

TEST_F(manpage, DaemonPageShowsEveryConsoleLine)
{
    const std::pair<const char*, const char*> lines[] = {
        {"not_found_line", not_found_line},
        {"too_long_line", too_long_line},
        {"being_written_line", being_written_line},
        {"user_file_being_written_line", user_file_being_written_line},
        {"another_daemon_line", another_daemon_line},
        {"lock_not_a_file_line", lock_not_a_file_line},
        {"lock_not_ours_line", lock_not_ours_line},
        {"lock_failed_line", lock_failed_line},
        {"lock_taken_away_line", lock_taken_away_line},
        {"kept_version_line", kept_version_line},
        {"unreadable_directory_line", unreadable_directory_line},
        {"directory_memory_line", directory_memory_line},
        {"directory_descriptor_line", directory_descriptor_line},
        {"user_file_descriptor_line", user_file_descriptor_line},
        {"alias_memory_line", alias_memory_line},
        {"memory_line", memory_line},
        {"missing_opening_quote", missing_opening_quote},
        {"missing_closing_quote", missing_closing_quote},
        {"missing_nickname", missing_nickname},
        {"illegal_line_end", illegal_line_end},
        {"missing_nickname_quote", missing_nickname_quote},
        {"failed_alias_rewrite_line", failed_alias_rewrite_line},
        {"returned_line", returned_line},
        {"cannot_reopen_line", cannot_reopen_line},
        {"internal_error_line", internal_error_line},
        {"version_line", version_line},
    };
    for (const auto& [name, format] : lines) {
        const PageLine line = page_line(format);
        EXPECT_TRUE(std::regex_search(*page_, line.pattern))
            << "daemon.1 lacks " << name
            << ", which the daemon prints as (each {WORD} an italic word):\n"
            << line.shown;
    }
}

}  // namespace
