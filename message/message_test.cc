/*
 * Checks the message record at two levels: the byte and field helpers on values held in memory,
 * and read_message on files written into a temporary directory. The reading tests share the global
 * message_buffer, so a test that cares about leftovers first overwrites it with soil_buffer, then
 * reads, then compares all 4286 bytes through buffer_bytes. That order lets the same filler prove
 * both that a successful read replaced every byte and that a refused one touched none.
 */
#include "message.h"

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

std::string buffer_bytes()
{
    // The explicit length keeps NUL bytes in the string; without it the copy would end at the
    // first one.
    return {reinterpret_cast<const char*>(&message_buffer), sizeof message_buffer};
}

// Fills the buffer with bytes no message holds, as if another message had
// been read before.
void soil_buffer()
{
    std::memset(&message_buffer, 0xEE, sizeof message_buffer);
}

TEST(Word16, DecodesLowByteFirst)
{
    EXPECT_EQ(word_value(Word16{{0x34, 0x12}}), 0x1234);
    EXPECT_EQ(signed_word_value(Word16{{0x34, 0x12}}), 0x1234);
    // Around the sign change: 0xFFFF is 65535 - 65536 = -1, and 0x8000 is the first value to turn
    // negative.
    EXPECT_EQ(signed_word_value(Word16{{0xFF, 0xFF}}), -1);
    EXPECT_EQ(signed_word_value(Word16{{0x00, 0x80}}), -32768);
    EXPECT_EQ(signed_word_value(Word16{{0xFF, 0x7F}}), 32767);
}

TEST(FieldValue, EndsAtNulOrAtTheFieldsEnd)
{
    char name[36];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(field_value(name), std::string(36, 'x'));
    name[5] = '\0';
    EXPECT_EQ(field_value(name), "xxxxx");
    name[0] = '\0';
    EXPECT_EQ(field_value(name), "");
}

TEST(StoreName, KeepsThirtyFiveCharactersAndTheBytesBehindTheNul)
{
    char field[36];
    // The literal is 35 characters and its NUL, so it fills the field exactly.
    std::memcpy(field, "Alexander Graham Bell, inventor!!!!", 36);
    store_name(field, "Bob");
    // "Bob" and its NUL overwrite only "Alex", so "ander" must still follow.
    EXPECT_EQ(std::string(field, 36), std::string("Bob\0ander Graham Bell, inventor!!!!", 36));
    store_name(field, std::string(40, 'n'));
    EXPECT_EQ(std::string(field, 36), std::string(35, 'n') + '\0');
}

// Each file length must read as its first 4286 bytes followed by zeros,
// whatever the buffer held before.
TEST(ReadMessage, TakesTheFirst4286BytesAndZeroFillsTheRest)
{
    TempDir dir;
    std::string long_file;
    // 5000 bytes exceed the buffer's 4286, and the running alphabet makes a shifted or repeated
    // part show up.
    for (std::size_t i = 0; i < 5000; ++i)
        long_file += static_cast<char>('a' + i % 26);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"ends inside the header", message_file({}).substr(0, 100)},
        {"exactly the header", message_file({.text = ""})},
        {"text without NUL", message_file({.text = std::string(100, 't')})},
        {"text with NUL and bytes behind it", message_file({.text = std::string("ab\0cd", 5)})},
        {"longer than the buffer", long_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "1.MSG", c.bytes);
        soil_buffer();
        ASSERT_TRUE(read_message((dir / "1.MSG").c_str()));
        // A 100-byte file is expected as its 100 bytes and 4186 zeros; substr shortens only the
        // long case.
        std::string expected = c.bytes.substr(0, 4286);
        expected.resize(4286, '\0');
        EXPECT_EQ(buffer_bytes(), expected);
    }
}

TEST(ReadMessage, AShorterMessageLeavesNothingOfTheOneBefore)
{
    TempDir dir;
    write_file(dir / "LONG.MSG", message_file({.text = std::string(3000, 'L')}));
    write_file(dir / "SHORT.MSG", message_file({.text = "short"}));
    ASSERT_TRUE(read_message((dir / "LONG.MSG").c_str()));
    ASSERT_TRUE(read_message((dir / "SHORT.MSG").c_str()));
    EXPECT_STREQ(message_buffer.text, "short");
    EXPECT_EQ(std::string(message_buffer.text + 5, 4091), std::string(4091, '\0'));
}

TEST(ReadMessage, ReadsTheHeaderFields)
{
    TempDir dir;
    write_file(dir / "1.MSG",
               message_file({.from = "Ann Other", .to = "Joe Random", .timesRead = -1}));
    ASSERT_TRUE(read_message((dir / "1.MSG").c_str()));
    EXPECT_EQ(field_value(message_buffer.header.fromUserName), "Ann Other");
    EXPECT_EQ(field_value(message_buffer.header.toUserName), "Joe Random");
    EXPECT_EQ(signed_word_value(message_buffer.header.timesRead), -1);
    // The expected bytes count up from 0xA0 at offset 166, giving 0xAA at 176 and 0xB6, 0xB7 at
    // 188, so a misplaced field or swapped bytes would fail.
    EXPECT_EQ(word_value(message_buffer.header.destNode), 0xA1A0);
    EXPECT_EQ(message_buffer.header.unnamed[0], 0xAA);
    EXPECT_EQ(word_value(message_buffer.header.nextReply), 0xB7B6);
}

TEST(ReadMessage, RefusesWhatIsNoRegularFileAndLeavesTheBuffer)
{
    TempDir dir;
    ASSERT_TRUE(make_directory(dir / "DIR.MSG"));
    std::vector<std::string> paths = {dir / "MISSING.MSG", dir / "DIR.MSG", null_device, "CON"};
    if (!windows_platform) {
        // Nothing writes to this fifo, so a blocking open would hang the test instead of failing
        // it.
        ASSERT_TRUE(make_fifo(dir / "FIFO.MSG"));
        paths.push_back(dir / "FIFO.MSG");
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        soil_buffer();
        EXPECT_FALSE(read_message(path.c_str()));
        EXPECT_EQ(buffer_bytes(), std::string(4286, '\xEE'));
    }
}

TEST(ReadMessage, RefusesASymbolicLinkOnlyWhenAsked)
{
    TempDir dir;
    write_file(dir / "REAL.MSG", message_file({.to = "Somebody"}));
    if (!make_symbolic_link("REAL.MSG", dir / "LINK.MSG")) {
        ASSERT_TRUE(windows_platform);
        GTEST_SKIP() << "wine makes no symbolic links";
    }
    soil_buffer();
    // The refusal comes first, while the filler is still in place; the followed read then fills
    // the buffer.
    EXPECT_FALSE(read_message((dir / "LINK.MSG").c_str(), LinkRule::refuse));
    EXPECT_EQ(buffer_bytes(), std::string(4286, '\xEE'));
    EXPECT_TRUE(read_message((dir / "LINK.MSG").c_str(), LinkRule::follow));
    EXPECT_EQ(field_value(message_buffer.header.toUserName), "Somebody");
}

TEST(TextOverflows, WhenTheTextAreaHoldsNoNul)
{
    TempDir dir;
    const struct {
        // With 4095 characters the last byte of the text area stays zero; 4096 leave no room for a
        // NUL.
        std::size_t text_length;
        bool overflows;
    } cases[] = {{0, false}, {4095, false}, {4096, true}, {5000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text_length);
        write_file(dir / "1.MSG", message_file({.text = std::string(c.text_length, 'x')}));
        ASSERT_TRUE(read_message((dir / "1.MSG").c_str()));
        EXPECT_EQ(text_overflows(message_buffer), c.overflows);
    }
}

}  // namespace
