// The look-up of an addressee in the BBS user file: a plain sequence of
// 180-byte records, each beginning with a user's name and a NUL.
#pragma once

#include <string_view>

struct UserRecord {
    char bytes[180];  // the user's name and a NUL first; the rest is not ours
};
static_assert(sizeof(UserRecord) == 180);

enum class UserLookup { found, not_found, unreadable };

// Reads the user file at `userFilePath` from its first record, afresh for
// every call, and stops at the first record whose name is exactly `name`.
// The empty name is found before anything is read. A cut last record counts
// as the bytes that are there followed by NULs. Answers unreadable when the
// file can't be opened or a read fails, so that no message is returned to its
// sender because of a disk problem.
UserLookup find_user(const char* userFilePath, std::string_view name);
