// Names kept in UTF-8 and shown or taken in the code pages a console or a
// command line may have: 437 (the OEM code page of a US console), 1252 (the
// ANSI code page of Western Europe) and 65001 (UTF-8, where "Use Unicode
// UTF-8 for worldwide language support" is set), called by number, since
// wine runs in one code page only.

#include <string>

#include <gtest/gtest.h>

#include "names-win.h"

namespace {

TEST(Names, EveryNameOfTheSystemComesBackAsItWas)
{
    const struct {
        const char* what;
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {"ASCII", L"1.MSG", "1.MSG"},
        {"Latin", L"J\u00f6rg.MSG", "J\xc3\xb6rg.MSG"},
        {"CJK", L"\u65e5\u672c.MSG", "\xe6\x97\xa5\xe6\x9c\xac.MSG"},
        {"a surrogate pair", L"\xd83d\xde00.MSG", "\xf0\x9f\x98\x80.MSG"},
        {"a lone high surrogate", L"\xd800.MSG", "\xed\xa0\x80.MSG"},
        {"a lone low surrogate at the end", L"A\xdfff", "A\xed\xbf\xbf"},
        {"a low surrogate before a high one", L"\xdc00\xd800", "\xed\xb0\x80\xed\xa0\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8_from_wide(c.wide), c.utf8);
        std::wstring back;
        ASSERT_TRUE(wide_from_utf8(c.utf8, back));
        EXPECT_EQ(back, c.wide);
    }
}

TEST(Names, BytesThatSpellNoNameNameNoFile)
{
    const char* const not_names[] = {
        "\xff.MSG",                  // no lead byte
        "\x80.MSG",                  // a continuation byte alone
        "\xc3",                      // cut short
        "\xc0\xae.MSG",              // an overlong '.'
        "\xf4\x90\x80\x80",          // past U+10FFFF
        "\xed\xa0\xbd\xed\xb8\x80",  // a pair spelt as two points, not as one
    };
    for (const char* bytes : not_names) {
        std::wstring wide;
        EXPECT_FALSE(wide_from_utf8(bytes, wide)) << testing::PrintToString(std::string(bytes));
    }
}

TEST(Names, ANameIsShownInTheConsolesCodePage)
{
    const struct {
        const char* utf8;
        unsigned code_page;
        const char* shown;
    } cases[] = {
        {"1.MSG", 437, "1.MSG"},
        {"1.MSG", 1252, "1.MSG"},
        {"1.MSG", 65001, "1.MSG"},
        {"J\xc3\xb6rg.MSG", 437, "J\x94rg.MSG"},
        {"J\xc3\xb6rg.MSG", 1252, "J\xf6rg.MSG"},
        {"J\xc3\xb6rg.MSG", 65001, "J\xc3\xb6rg.MSG"},
        // What the code page lacks is '?', never a look-alike ("A" for A
        // with macron would name another file).
        {"\xe6\x97\xa5\xe6\x9c\xac.MSG", 437, "??.MSG"},
        {"\xe6\x97\xa5\xe6\x9c\xac.MSG", 1252, "??.MSG"},
        {"\xe6\x97\xa5\xe6\x9c\xac.MSG", 65001, "\xe6\x97\xa5\xe6\x9c\xac.MSG"},
        {"\xc4\x80.MSG", 1252, "?.MSG"},
        {"\xc4\x80.MSG", 437, "?.MSG"},
        {"\xf0\x9f\x98\x80.MSG", 65001, "\xf0\x9f\x98\x80.MSG"},
        // A lone surrogate is no character in any code page.
        {"\xed\xa0\x80.MSG", 437, "?.MSG"},
        {"\xed\xa0\x80.MSG", 1252, "?.MSG"},
        {"\xed\xa0\x80.MSG", 65001, "?.MSG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code_page << " " << c.utf8);
        EXPECT_EQ(to_code_page(c.utf8, c.code_page), c.shown);
    }
}

TEST(Names, APathFromTheCommandLineIsTakenFromItsCodePage)
{
    const struct {
        const char* argument;
        unsigned code_page;
        const char* utf8;
    } cases[] = {
        {"C:\\fido\\USER.BBS", 437, "C:\\fido\\USER.BBS"},
        {"J\x94rg.BBS", 437, "J\xc3\xb6rg.BBS"},
        {"J\xf6rg.BBS", 1252, "J\xc3\xb6rg.BBS"},
        {"\x80.BBS", 1252, "\xe2\x82\xac.BBS"},
        {"J\xc3\xb6rg.BBS", 65001, "J\xc3\xb6rg.BBS"},
        {"\xe6\x97\xa5.BBS", 65001, "\xe6\x97\xa5.BBS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code_page << " " << c.argument);
        EXPECT_EQ(from_code_page(c.argument, c.code_page), c.utf8);
    }
}

}  // namespace
