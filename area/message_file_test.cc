/*
 * Checks rewrite_message on real files in a temporary directory. Each test starts from a message
 * file loaded into message_buffer, then changes the buffer or the file's surroundings, rewrites,
 * and looks at what is on disk. RewriteMessage covers the rewrites that succeed; RefusedRewrite
 * builds on it for those that must return false and leave the old file as it was. Cases that
 * depend on another user's rights run in a child process and are skipped without root.
 */
#include "message_file.h"

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

// googletest builds a new fixture for each test, so 1.MSG can be reused as a name. message_buffer
// is not part of the fixture and outlives it, hence a load() before each use.
class RewriteMessage : public testing::Test {
protected:
    std::string path(const char* name) const { return dir / name; }

    // Reads the message file into the buffer.
    void load(const char* name, const std::string& bytes)
    {
        write_file(path(name), bytes);
        // A failing ASSERT leaves load() only; the caller goes on with its next statement.
        ASSERT_TRUE(read_message(path(name).c_str()));
    }

    TempDir dir;
};

TEST_F(RewriteMessage, WritesTheHeaderAndTheTextWithoutItsNul)
{
    // The explicit length 12 keeps the NUL and what follows it in the string, where the bare
    // literal would end at "kept". 4095 characters is the longest text that still leaves room for
    // its NUL in the buffer.
    const struct {
        const char* what;
        std::string text_in_file;
        std::string text_written;
    } cases[] = {
        {"100 characters", std::string(100, 'h'), std::string(100, 'h')},
        {"empty text", "", ""},
        {"NUL and bytes behind it are dropped", std::string("kept\0dropped", 12), "kept"},
        {"file longer than the buffer", std::string(200, 'k') + '\0' + std::string(6000, 'z'),
         std::string(200, 'k')},
        {"4095 characters", std::string(4095, 'm'), std::string(4095, 'm')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string original = message_file({.text = c.text_in_file});
        load("1.MSG", original);
        ASSERT_TRUE(rewrite_message(path("1.MSG").c_str()));
        // The header's 190 bytes come back unchanged and the file may shrink: "kept\0dropped"
        // makes a file of 202 bytes, which is 194 after the rewrite.
        EXPECT_EQ(read_file(path("1.MSG")), original.substr(0, 190) + c.text_written);
    }
}

TEST_F(RewriteMessage, StoresAShorterNameWithTheOldBytesBehindIt)
{
    load("1.MSG", message_file({.from = "Alexander Graham Bell", .text = "Hi"}));
    store_name(message_buffer.header.fromUserName, "Bob");
    ASSERT_TRUE(rewrite_message(path("1.MSG").c_str()));
    const std::string stored = read_file(path("1.MSG"));
    // "Bob" and its NUL cover "Alex"; the other 17 characters of the old name stay, which makes 21
    // bytes, and 15 NULs fill the field of 36.
    EXPECT_EQ(stored.substr(0, 36),
              std::string("Bob\0ander Graham Bell", 21) + std::string(15, '\0'));
    EXPECT_EQ(stored.substr(36), message_file({.text = "Hi"}).substr(36));
}

TEST_F(RewriteMessage, CreatesAMissingFileAsAnOrdinaryOne)
{
    load("1.MSG", message_file({.text = "new"}));
    // With the mask 022 an ordinary new file of mode 0666 gets 0644, whatever mask the tests were
    // started with. The result is asserted only after the old mask is back, since a failing ASSERT
    // would leave the test with the mask changed.
    const mode_t mask = ::umask(022);
    const bool stored = rewrite_message(path("NEW.MSG").c_str());
    ::umask(mask);
    ASSERT_TRUE(stored);
    EXPECT_EQ(read_file(path("NEW.MSG")), message_file({.text = "new"}));
    EXPECT_EQ(mode_of(path("NEW.MSG")), shown_mode(0644));
}

TEST_F(RewriteMessage, KeepsPermissionBitsAndOwnerAndLeavesNoOtherFile)
{
    if (windows_platform)
        GTEST_SKIP() << "Windows has no permission bits or owners here; windows_test checks "
                        "that the attributes are kept";
    load("1.MSG", message_file({.text = "old"}));
    // A mode that a new file wouldn't get under the usual mask 022, so a default can't pass for a
    // kept mode.
    ASSERT_EQ(::chmod(path("1.MSG").c_str(), 0604), 0);
    if (running_as_root()) {
        ASSERT_TRUE(give_to_nobody(path("1.MSG")));
    }
    std::memcpy(message_buffer.text, "new", 4);
    ASSERT_TRUE(rewrite_message(path("1.MSG").c_str()));

    EXPECT_EQ(read_file(path("1.MSG")), message_file({.text = "new"}));
    EXPECT_EQ(mode_of(path("1.MSG")), 0604u);
    if (running_as_root()) {
        struct stat status;
        ASSERT_EQ(::stat(path("1.MSG").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
    }
    EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"1.MSG"});
}

// What a refused rewrite must leave: the same bytes, the same mode, no
// temporary file beside it.
class RefusedRewrite : public RewriteMessage {
protected:
    void SetUp() override
    {
        original = message_file({.text = "old text"});
        load("1.MSG", original);
        ASSERT_EQ(::chmod(path("1.MSG").c_str(), 0644), 0);
        // Copies 23 characters and the NUL. A rewrite that went through would grow the file from
        // 198 to 213 bytes, so it can't be mistaken for the old content.
        std::memcpy(message_buffer.text, "new text that is longer", 24);
    }
    void expect_untouched(unsigned mode)
    {
        EXPECT_EQ(read_file(path("1.MSG")), original);
        EXPECT_EQ(mode_of(path("1.MSG")), shown_mode(mode));
        EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"1.MSG"});
    }
    std::string original;
};

TEST_F(RefusedRewrite, AReadOnlyFileEvenForRoot)
{
    // Root may open even a file of mode 0444 for writing, so the refusal has to come from the mode
    // itself, not from a failed open.
    ASSERT_EQ(::chmod(path("1.MSG").c_str(), 0444), 0);
    EXPECT_FALSE(rewrite_message(path("1.MSG").c_str()));
    expect_untouched(0444);
}

TEST_F(RefusedRewrite, AFileTheUserMayNotWriteThoughTheDirectoryIsWritable)
{
    if (windows_platform)
        GTEST_SKIP() << "no other user to run as under wine";
    if (!running_as_root())
        GTEST_SKIP() << "needs root to hand the file to another user";
    // Root's file, readable by all, in a directory that anybody may write:
    // replacing it would be possible, but the user has no right to it.
    ASSERT_EQ(::chmod(path("1.MSG").c_str(), 0644), 0);
    const std::string name = path("1.MSG");
    // The child answers 0 for a refused rewrite and 1 for a stored one.
    EXPECT_EQ(in_child([&] { return rewrite_message(name.c_str()) ? 1 : 0; }, true), 0);
    expect_untouched(0644);
    // And a read-only file of the user's own.
    ASSERT_TRUE(give_to_nobody(name));
    ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
    EXPECT_EQ(in_child([&] { return rewrite_message(name.c_str()) ? 1 : 0; }, true), 0);
    expect_untouched(0444);
}

TEST_F(RefusedRewrite, AFileInADirectoryTheUserMayNotWrite)
{
    if (windows_platform)
        GTEST_SKIP() << "no other user to run as under wine";
    if (!running_as_root())
        GTEST_SKIP() << "needs root to hand the file to another user";
    // The user may write the file, but the new content can't be put beside
    // it: the old one stays rather than being emptied in place.
    const std::string name = path("1.MSG");
    ASSERT_TRUE(give_to_nobody(name));
    // Leaves write permission on the directory to its owner, root: the child can reach and open
    // the file but can't create or rename anything beside it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(in_child([&] { return rewrite_message(name.c_str()) ? 1 : 0; }, true), 0);
    expect_untouched(0644);
}

TEST_F(RefusedRewrite, AWriteThatFailsPartWay)
{
    if (windows_platform)
        GTEST_SKIP() << "Windows has no limit on the size of a process's files";
    // The file may grow to no more than 200 bytes: the new content of 213
    // bytes fails with EFBIG after part of it was written.
    const std::string name = path("1.MSG");
    // The limit is set in a child so that it doesn't stay on the test process, which has more
    // files to write.
    const int result = in_child([&] {
        // 2 keeps a limit that couldn't be set apart from a refusal, which is 0.
        if (!limit_file_size(200))
            return 2;
        return rewrite_message(name.c_str()) ? 1 : 0;
    });
    EXPECT_EQ(result, 0);
    expect_untouched(0644);
}

TEST_F(RefusedRewrite, ASymbolicLinkIsNotWrittenThrough)
{
    if (!make_symbolic_link("1.MSG", path("LINK.MSG"))) {
        ASSERT_TRUE(windows_platform);
        GTEST_SKIP() << "wine makes no symbolic links";
    }
    EXPECT_FALSE(rewrite_message(path("LINK.MSG").c_str()));
    // expect_untouched() doesn't fit here, as the link is a second name in the directory.
    EXPECT_EQ(read_file(path("1.MSG")), original);
    // Shows that the link itself wasn't replaced by a new file either: read_symlink throws for
    // anything but a link.
    EXPECT_EQ(std::filesystem::read_symlink(path("LINK.MSG")), "1.MSG");
}

TEST_F(RefusedRewrite, ATextThatOverflowsTheBuffer)
{
    // Fills the text to its last byte, so no NUL is left in it: one character more than the
    // longest text that is stored.
    std::memset(message_buffer.text, 'x', sizeof message_buffer.text);
    EXPECT_FALSE(rewrite_message(path("1.MSG").c_str()));
    expect_untouched(0644);
}

TEST_F(RefusedRewrite, ADirectoryNamedLikeAMessage)
{
    ASSERT_TRUE(make_directory(path("DIR.MSG")));
    EXPECT_FALSE(rewrite_message(path("DIR.MSG").c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(path("DIR.MSG")));
}

}  // namespace
