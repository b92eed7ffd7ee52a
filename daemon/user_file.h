// The look-up of an addressee in the BBS user file: a plain sequence of
// 180-byte records, each beginning with a user's name and a NUL.
#pragma once

#include <string_view>

struct UserRecord {
    char bytes[180];  // the user's name and a NUL first; the rest is not ours
};
static_assert(sizeof(UserRecord) == 180);

enum class UserLookup { found, not_found, unreadable };

// The check at start: the user file can be opened for reading and is a
// regular file (links followed). Remembers how long it is, so that a
// look-up later can tell a file that another program is saving.
bool check_user_file(const char* userFilePath);

// Reads the user file at `userFilePath` from its first record, afresh for
// every call, and stops at the first record whose name is exactly `name`.
// The empty name is found before anything is read. A cut last record counts
// as the bytes that are there followed by NULs.
//
// A name is not found only on the word of a settled file: one that stayed
// as it was from the start to the end of the look-up, is still the file the
// path names, and is not shorter than at the check at start. While the file
// is changing (the BBS saving it, say) the look-up waits a little and reads
// it again, for at most user_file_settle_ms. Answers unreadable when the
// file can't be opened, a read fails, or it doesn't settle in time, so that
// no message is returned to its sender because of a disk problem or a save.
UserLookup find_user(const char* userFilePath, std::string_view name);

inline constexpr int user_file_settle_ms = 2000;
