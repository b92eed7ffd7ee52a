/*
 * Feeds alias files held in strings through the real loader and compares both the console output
 * and the resulting entries with tables of expected values. Each table row becomes a fresh load,
 * whose list is walked by its links and copied into plain strings for comparison. The two scanning
 * helpers are tested directly at the end, on pointers into literals. Looking up a nickname and
 * rewriting a message are not exercised here.
 */
#include "alias.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // user name, nickname

struct Loaded {
    std::string printed;
    Entries entries;
};

// Loads an alias file of `bytes` and walks the list it gives, checking its
// links both ways.
Loaded load(const std::string& bytes)
{
    DosTextFile file(reader_of(bytes));
    CapturedConsole console;
    const AliasList list = load_aliases(file, console);
    Loaded loaded{console.printed, {}};

    // Starting from null also checks that the first entry has no predecessor; after that, each
    // back link must name the entry just visited.
    const AliasEntry* previous = nullptr;
    for (const AliasEntry* entry = list.head(); entry; entry = entry->next) {
        EXPECT_EQ(entry->previous, previous);
        // The names are copied into strings because the list, which owns the character fields, is
        // gone once this function returns.
        loaded.entries.emplace_back(entry->userName, entry->nickname);
        previous = entry;
    }
    // A next link that is null too early would end the walk without any failed check, so the
    // number of entries visited must match the number owned.
    EXPECT_EQ(loaded.entries.size(), list.entries.size());
    return loaded;
}

// These builders spell the messages out instead of using the constants of the header, so a change
// of wording or spacing there makes the tests fail.
std::string no_opening_quote(int line, const std::string& text)
{
    return "Error: Aliasfile on line " + std::to_string(line)
           + "\n       Cannot find opening \"\n       Line: " + text + "\n";
}
// The colon after the line number appears here and in the message for an unclosed later nickname;
// the other three messages have none.
std::string no_closing_quote(int line, const std::string& text)
{
    return "Error: Aliasfile on line " + std::to_string(line)
           + ":\n       2nd \" missing\n       Line: " + text + "\n";
}
std::string no_nickname(int line, const std::string& text)
{
    return "Warning: Aliasfile on line " + std::to_string(line)
           + "\n         Missing nickname\nLine: " + text + "\n";
}
std::string illegal_end(int line, const std::string& text)
{
    return "Warning: Aliasfile on line " + std::to_string(line)
           + "\n         Line ends illegally\nLine: " + text + "\n";
}
std::string no_closing_nickname_quote(int line, const std::string& text)
{
    return "Warning: Aliasfile on line " + std::to_string(line)
           + ":\n         Second \" missing in nickname\nLine: " + text + "\n";
}

struct Case {
    const char* what;
    std::string file;
    // The whole console output, compared exactly: an empty string means the file must load without
    // a message.
    std::string printed;
    Entries entries;
};

void check(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        // Names the row in any failure. The checks below do not stop the test, so one run shows
        // every row that fails.
        SCOPED_TRACE(c.what);
        const Loaded loaded = load(c.file);
        EXPECT_EQ(loaded.printed, c.printed);
        EXPECT_EQ(loaded.entries, c.entries);
    }
}

TEST(LoadAliases, TakesEveryNicknameOfAWellFormedLine)
{
    // In the row with cut names the two nicknames differ only in their 36th character, so they
    // become equal, yet both stay in the list. A Ctrl-Z ends the file even inside a line: what
    // stands before it is still parsed, here giving Joey, and JR behind it is lost.
    check({
        {"one nickname", "\"Joe Random\" \"Joey\"\r\n", "", {{"Joe Random", "Joey"}}},
        {"equals sign and commas",
         "\"Joe Random\" = \"Joey\", \"JR\" ,\"J\"\r\n",
         "",
         {{"Joe Random", "Joey"}, {"Joe Random", "JR"}, {"Joe Random", "J"}}},
        {"no separators at all", "\"Joe\"\"Joey\"\"JR\"\n", "", {{"Joe", "Joey"}, {"Joe", "JR"}}},
        {"tabs and backspaces",
         " \t\b\"Joe\"\b\t=\t\"Joey\"\t,\b\"JR\"\n",
         "",
         {{"Joe", "Joey"}, {"Joe", "JR"}}},
        {"separators after the last nickname",
         "\"Joe\" \"Joey\" , \t\b\r\n",
         "",
         {{"Joe", "Joey"}}},
        {"blanks, equals and commas inside quotes",
         "\"A = B, C\" \"x, y = z\"\n",
         "",
         {{"A = B, C", "x, y = z"}}},
        {"runs of double quotes open a name", "\"\"\"Joe\" \"\"Joey\"\n", "", {{"Joe", "Joey"}}},
        {"file order across lines, duplicates kept",
         "\"Joe\" \"J\", \"Jo\"\r\n\"Ann\" \"J\"\r\n\"Bob\" \"B\"\r\n",
         "",
         {{"Joe", "J"}, {"Joe", "Jo"}, {"Ann", "J"}, {"Bob", "B"}}},
        {"last line without line end",
         "\"Joe\" \"Joey\"\r\n\"Ann\" \"Annie\"",
         "",
         {{"Joe", "Joey"}, {"Ann", "Annie"}}},
        {"names cut to 35 characters",
         "\"" + std::string(40, 'U') + "\" \"" + std::string(35, 'n') + "A\", \""
             + std::string(35, 'n') + "B\"\n",
         "",
         {{std::string(35, 'U'), std::string(35, 'n')},
          {std::string(35, 'U'), std::string(35, 'n')}}},
        {"empty file", "", "", {}},
        {"Ctrl-Z first", "\x1A\"Joe\" \"Joey\"\r\n", "", {}},
        {"nothing behind a Ctrl-Z",
         "\"Joe\" \"Joey\"\r\n\x1A\"Ann\" \"Annie\"\r\nbad\r\n",
         "",
         {{"Joe", "Joey"}}},
        {"Ctrl-Z inside a line", "\"Joe\" \"Joey\"\x1A, \"JR\"\r\n", "", {{"Joe", "Joey"}}},
    });
}

TEST(LoadAliases, ReportsEachFaultyLineAndGoesOn)
{
    // Entries read before a fault stay. With three quotes after Joe, the first closes the user
    // name and the other two open a nickname, which runs to the quote before Joey and so is a
    // single blank. The scan then meets the J where a quote or the end should be, which gives the
    // illegal line end. An unclosed first nickname gets the same message as an unclosed user name;
    // only later nicknames have their own.
    check({
        {"empty line",
         "\"A\" \"a\"\r\n\r\n\"B\" \"b\"\r\n",
         no_opening_quote(2, ""),
         {{"A", "a"}, {"B", "b"}}},
        {"blank line shown as it is", " \t\b\r\n", no_opening_quote(1, " \t\b"), {}},
        {"no opening quote, leading blanks shown",
         "  Joe \"Joey\"\r\n",
         no_opening_quote(1, "  Joe \"Joey\""),
         {}},
        {"user name not closed", "\"Joe Random\r\n", no_closing_quote(1, "\"Joe Random"), {}},
        {"only the user name",
         "\"Joe\"\r\n\"Ann\" = \t\r\n",
         no_nickname(1, "\"Joe\"") + no_nickname(2, "\"Ann\" = \t"),
         {}},
        {"nickname without quotes", "\"Joe\" Joey\r\n", no_nickname(1, "\"Joe\" Joey"), {}},
        {"comma after the user name",
         "\"Joe\", \"Joey\"\r\n",
         no_nickname(1, "\"Joe\", \"Joey\""),
         {}},
        {"first nickname not closed",
         "\"Joe\" \"Joey\r\n",
         no_closing_quote(1, "\"Joe\" \"Joey"),
         {}},
        {"equals sign after a nickname",
         "\"Joe\" \"Joey\" = \"JR\"\r\n",
         illegal_end(1, "\"Joe\" \"Joey\" = \"JR\""),
         {{"Joe", "Joey"}}},
        {"lone CR after the last nickname",
         "\"Joe\" \"Joey\"\r\r\n",
         illegal_end(1, "\"Joe\" \"Joey\"\r"),
         {{"Joe", "Joey"}}},
        {"later nickname not closed",
         "\"Joe\" \"Joey\", \"JR\r\n",
         no_closing_nickname_quote(1, "\"Joe\" \"Joey\", \"JR"),
         {{"Joe", "Joey"}}},
        {"two quotes, a blank, a nickname",
         "\"\" \"Joey\"\r\n",
         no_nickname(1, "\"\" \"Joey\""),
         {}},
        {"a run of quotes closing the user name",
         "\"Joe\"\"\" \"Joey\"\r\n",
         illegal_end(1, "\"Joe\"\"\" \"Joey\""),
         {{"Joe", " "}}},
        {"every message with its line number",
         "\"A\" \"a\"\r\nbad\r\n\"B\r\n\"C\"\r\n\"D\" \"d\r\n\"E\" \"e\" x\r\n\"F\" \"f\", \"g\r\n",
         no_opening_quote(2, "bad") + no_closing_quote(3, "\"B") + no_nickname(4, "\"C\"")
             + no_closing_quote(5, "\"D\" \"d") + illegal_end(6, "\"E\" \"e\" x")
             + no_closing_nickname_quote(7, "\"F\" \"f\", \"g"),
         {{"A", "a"}, {"E", "e"}, {"F", "f"}}},
    });
}

TEST(LoadAliases, ALineOf1023CharactersTakesTwoReads)
{
    std::string long_line = "\"Joe\" \"Joey\"";
    long_line.resize(1023, ' ');
    check({
        {"the line end is read as the next line",
         long_line + "\r\n\"Ann\" \"Annie\"\r\nbad\r\n",
         no_opening_quote(2, "") + no_opening_quote(4, "bad"),
         {{"Joe", "Joey"}, {"Ann", "Annie"}}},
        {"a longer line is split",
         std::string(1023, ' ') + "\"Joe\" \"Joey\"\r\n",
         no_opening_quote(1, std::string(1023, ' ')),
         {{"Joe", "Joey"}}},
    });
}

TEST(SkipSetAndQuotedSpan, FindTheNameBetweenTheQuotes)
{
    const char* text = " \t x";
    EXPECT_EQ(skip_set(text, " \t"), text + 3);
    // With x in the set as well, the whole text is skipped and the result points at its NUL, not
    // beyond it.
    EXPECT_EQ(skip_set(text, " \tx"), text + 4);

    const char* line = "\"\"\"Joe\" rest";
    const char* cursor = line;
    const char* end = nullptr;
    // The three opening quotes are at 0 to 2, so the name covers 3 to 5 and the closing quote is
    // at 6.
    EXPECT_FALSE(quoted_span(cursor, end));
    EXPECT_EQ(cursor, line + 3);
    EXPECT_EQ(end, line + 6);

    const char* open = "\"Joe";
    // The end pointer still holds the previous result here, so the null check proves that a failed
    // search overwrites it.
    cursor = open;
    EXPECT_TRUE(quoted_span(cursor, end));
    EXPECT_EQ(end, nullptr);
}

}  // namespace
