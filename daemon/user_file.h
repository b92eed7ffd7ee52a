// The look-up of an addressee in the BBS user file: a plain sequence of
// 180-byte records, each beginning with a user's name and a NUL.
#pragma once

#include <cstdint>
#include <string_view>

#include "file_system.h"
#include "message_area.h"

struct UserRecord {
    char bytes[180];  // the user's name and a NUL first; the rest is not ours
};
static_assert(sizeof(UserRecord) == 180);

enum class UserLookup {
    found,
    not_found,      // in a settled file: the addressee is a stranger
    unreadable,     // the file can't be opened or read
    no_descriptor,  // no descriptor was free to open it, even with the group finished
    unsettled,      // another program is saving it, and it didn't settle in time
};

// The check at start: the user file can be opened for reading and is a
// regular file (links followed). Fault::none when it can; else why not. A
// file that another program holds (busy) is waited for, user_file_wait_ms
// at most, and then counts as there.
Fault check_user_file(FileSystem& file_system, const char* userFilePath);

// Reads the user file at `userFilePath` from its first record, afresh for
// every call, and stops at the first record whose name is exactly `name`.
// The empty name is found before anything is read. A cut last record counts
// as the bytes that are there followed by NULs.
//
// A name is not found only on the word of a settled file: one that didn't
// change from the start to the end of the look-up and was last written at
// least user_file_settle_ms ago (or has been seen unchanged that long, for
// a file whose time is ahead of this machine's clock). A file merely held
// open for writing, as a BBS does while a caller is online, is used as it
// is. While the file is changing (the sysop's tool saving it, say), the
// look-up finishes the area's waiting rewrites, so that no other program
// waits on them meanwhile, then waits and reads it again, for at most
// user_file_wait_ms: unsettled when it didn't settle, and so no message is
// returned to its sender because of a save. A file that another program
// holds so that it can't be opened (busy, on Windows a tool saving it
// sharing nothing) is waited for the same way. A file that is itself a message
// whose rewrite waits in the group is read once that rewrite is stored.
UserLookup find_user(MessageArea& area, const char* userFilePath, std::string_view name);

inline constexpr std::int64_t user_file_settle_ms = 2000;
inline constexpr std::int64_t user_file_wait_ms = 5000;
