// Which files the Windows file system takes for links, by their reparse
// tags: wine makes no reparse points at all, so the rule is shown here
// with the attributes and tags that Windows reports for each kind of file.

#include <cstdint>

#include <gtest/gtest.h>

#include "file_system-win.h"

#include <windows.h>

namespace {

TEST(FileKinds, OnlyNameSurrogatesAreLinks)
{
    constexpr std::uint32_t reparse = FILE_ATTRIBUTE_REPARSE_POINT;
    constexpr std::uint32_t directory = FILE_ATTRIBUTE_DIRECTORY;
    const struct {
        const char* what;
        std::uint32_t attributes;
        std::uint32_t tag;
        FileKind kind;
    } cases[] = {
        {"a plain file", FILE_ATTRIBUTE_ARCHIVE, 0, FileKind::regular},
        {"a read-only hidden file", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, 0,
         FileKind::regular},
        {"a directory", directory, 0, FileKind::other},
        {"a device", FILE_ATTRIBUTE_DEVICE, 0, FileKind::other},
        {"a symbolic link to a file", reparse, IO_REPARSE_TAG_SYMLINK, FileKind::link},
        {"a symbolic link to a directory", reparse | directory, IO_REPARSE_TAG_SYMLINK,
         FileKind::link},
        {"a junction", reparse | directory, IO_REPARSE_TAG_MOUNT_POINT, FileKind::link},
        {"a WSL symbolic link", reparse, 0xA000001D, FileKind::link},
        {"a OneDrive placeholder", reparse | FILE_ATTRIBUTE_OFFLINE, IO_REPARSE_TAG_CLOUD_6,
         FileKind::regular},
        {"a OneDrive folder", reparse | directory, IO_REPARSE_TAG_CLOUD_6, FileKind::other},
        {"a deduplicated file", reparse | FILE_ATTRIBUTE_SPARSE_FILE, IO_REPARSE_TAG_DEDUP,
         FileKind::regular},
        {"a compressed (WOF) file", reparse, IO_REPARSE_TAG_WOF, FileKind::regular},
        {"a file in a container layer", reparse, 0x90001018, FileKind::regular},
        {"an HSM file", reparse, 0xC0000004, FileKind::regular},
        {"a Unix socket", reparse, IO_REPARSE_TAG_AF_UNIX, FileKind::other},
        {"a WSL fifo", reparse, 0x80000024, FileKind::other},
        {"a WSL character device", reparse, 0x80000025, FileKind::other},
        {"a WSL block device", reparse, 0x80000026, FileKind::other},
        // A tag only counts on a reparse point.
        {"a file with a stray tag", FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK,
         FileKind::regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kind_of_attributes(c.attributes, c.tag), c.kind);
    }
}

}  // namespace
