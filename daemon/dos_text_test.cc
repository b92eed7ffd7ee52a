#include "dos_text.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

// Every line that read_dos_line gives for `bytes`, with a buffer of `size`.
std::vector<std::string> lines_of(const std::string& bytes, std::size_t size = 1024)
{
    DosTextFile in(reader_of(bytes));
    std::vector<std::string> lines;
    std::vector<char> line(size);
    while (read_dos_line(in, line.data(), size))
        lines.push_back(line.data());
    return lines;
}

using Lines = std::vector<std::string>;

TEST(ReadDosLine, ReadsLinesAsDosTextModeDoes)
{
    const struct {
        const char* what;
        std::string bytes;
        Lines lines;
    } cases[] = {
        {"empty file", "", {}},
        {"CR LF is one line end", "one\r\ntwo\r\n", {"one\n", "two\n"}},
        {"lone LF ends a line too", "one\ntwo\n", {"one\n", "two\n"}},
        {"lone CR is a character", "one\rtwo\r\n", {"one\rtwo\n"}},
        {"CR CR LF", "one\r\r\n", {"one\r\n"}},
        {"CR at the end of the file", "one\r", {"one\r"}},
        {"last line without line end", "one\r\ntwo", {"one\n", "two"}},
        {"Ctrl-Z ends the file", "one\r\ntw\x1Ao\r\nthree\r\n", {"one\n", "tw"}},
        {"Ctrl-Z first",
         "\x1A"
         "one\r\n",
         {}},
        {"CR before Ctrl-Z",
         "one\r\x1A"
         "two",
         {"one\r"}},
        {"empty lines", "\r\n\n\r\n", {"\n", "\n", "\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lines_of(c.bytes), c.lines);
    }
}

TEST(ReadDosLine, TakesAtMostSizeLessOneCharactersAfterTranslation)
{
    const std::string long_line(1023, 'x');
    EXPECT_EQ(lines_of(long_line + "\r\nnext\r\n"), (Lines{long_line, "\n", "next\n"}));
    // The line end translated to one LF still fits the 1023 characters.
    const std::string shorter(1022, 'y');
    EXPECT_EQ(lines_of(shorter + "\r\nnext\r\n"), (Lines{shorter + "\n", "next\n"}));
    EXPECT_EQ(lines_of("abcdefg\r\n", 4), (Lines{"abc", "def", "g\n"}));
}

TEST(ReadDosLine, ReadsAcrossPiecesAndStopsAtAReadError)
{
    // The file comes in pieces of 4096 bytes: a CR LF pair split between
    // two of them is still one line end.
    std::string file;
    Lines lines;
    for (int i = 0; i < 40; ++i) {
        file += std::string(98, 'a') + "\r\n";
        lines.push_back(std::string(98, 'a') + "\n");
    }
    file += std::string(95, 'b') + "\r";
    ASSERT_EQ(file.size(), 4096u);
    file += "\nc\r\n";
    lines.push_back(std::string(95, 'b') + "\n");
    lines.push_back("c\n");
    EXPECT_EQ(lines_of(file), lines);

    // A read that fails ends the file, the line read so far with it.
    bool first = true;
    DosTextFile in([&](void* buffer, std::size_t) -> std::int64_t {
        if (!first)
            return -1;
        first = false;
        std::memcpy(buffer, "one\r\ntw", 8);
        return 8;
    });
    char line[64];
    ASSERT_TRUE(read_dos_line(in, line, sizeof line));
    EXPECT_STREQ(line, "one\n");
    EXPECT_FALSE(read_dos_line(in, line, sizeof line));
    EXPECT_FALSE(read_dos_line(in, line, sizeof line));
}

}  // namespace
