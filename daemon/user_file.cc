#include "user_file.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "file_io.h"

namespace {

constexpr std::size_t record_size = sizeof(UserRecord);

// Whole records at a time: a few large reads cost far less than one read a
// record, and the records are compared where they lie.
constexpr std::size_t records_per_read = 364;
char read_ahead[records_per_read * record_size];

// The cut last record of a file whose length is no multiple of 180: its
// bytes, then NULs, so nothing of an earlier record makes up a name.
UserRecord user_record;

std::uint64_t size_at_start = 0;

// The state of the user file when a wait for it to settle last ran out. A
// look-up that finds it so again doesn't wait a second time.
FileStamp unsettled_stamp;
bool has_unsettled_stamp = false;

// Most records differ from the name in their first byte: that is tested
// before anything else. The empty name never gets here.
bool record_matches(const char* record, std::string_view name)
{
    return name.size() < record_size && record[0] == name[0] && record[name.size()] == '\0'
           && std::memcmp(record + 1, name.data() + 1, name.size() - 1) == 0;
}

enum class Search { found, not_found, unreadable };

// One pass over the open file from its first record to the first match.
// `length` is how long the file was when it was opened: once that much is
// read, no read is spent on finding its end. (A file that grew meanwhile
// has changed, and its answer is not trusted anyway.) The first read is
// always made, so a file that can't be read says so.
Search search_records(FileHandle file, std::string_view name, std::uint64_t length)
{
    std::uint64_t total = 0;
    bool tried = false;
    for (;;) {
        std::size_t filled = 0;
        while (filled < sizeof read_ahead && (total < length || !tried)) {
            tried = true;
            const std::int64_t got =
                read_some(file, read_ahead + filled, sizeof read_ahead - filled);
            if (got < 0)
                return Search::unreadable;
            if (got == 0)
                break;
            filled += static_cast<std::size_t>(got);
            total += static_cast<std::uint64_t>(got);
        }
        const std::size_t whole = filled - filled % record_size;
        for (std::size_t at = 0; at < whole; at += record_size) {
            if (record_matches(read_ahead + at, name))
                return Search::found;
        }
        if (filled < sizeof read_ahead) {
            const std::size_t rest = filled - whole;
            if (rest == 0)
                return Search::not_found;
            std::memcpy(user_record.bytes, read_ahead + whole, rest);
            std::memset(user_record.bytes + rest, 0, record_size - rest);
            return record_matches(user_record.bytes, name) ? Search::found : Search::not_found;
        }
    }
}

// One look-up. With not_found, `settled` tells whether the answer may be
// trusted and `stamp` holds the file's state at the end.
Search look_up(const char* path, std::string_view name, bool& settled, FileStamp& stamp)
{
    settled = false;
    const FileHandle file = open_for_reading(path);
    if (file == no_file)
        return Search::unreadable;
    FileStamp before;
    const bool stamped = stamp_of(file, before);
    const Search answer = search_records(file, name, stamped ? before.size : UINT64_MAX);
    if (answer == Search::not_found) {
        FileStamp now_named;
        settled = stamped && stamp_of(file, stamp) && stamp == before
                  && stamp_of_path(path, now_named) && now_named == stamp
                  && stamp.size >= size_at_start;
    }
    close_file(file);
    return answer;
}

}  // namespace

bool check_user_file(const char* userFilePath)
{
    const FileHandle file = open_for_reading(userFilePath);
    if (file == no_file)
        return false;
    FileStamp stamp;
    size_at_start = stamp_of(file, stamp) ? stamp.size : 0;
    close_file(file);
    return true;
}

UserLookup find_user(const char* userFilePath, std::string_view name)
{
    // The empty name matches the empty record buffer before any read.
    if (name.empty())
        return UserLookup::found;

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(user_file_settle_ms);
    for (;;) {
        bool settled;
        FileStamp stamp;
        switch (look_up(userFilePath, name, settled, stamp)) {
        case Search::found:
            // A record that was read is a user, whatever happens to the
            // file around it.
            return UserLookup::found;
        case Search::unreadable:
            return UserLookup::unreadable;
        case Search::not_found:
            break;
        }
        if (settled)
            return UserLookup::not_found;
        if ((has_unsettled_stamp && stamp == unsettled_stamp) || clock::now() >= deadline) {
            unsettled_stamp = stamp;
            has_unsettled_stamp = true;
            return UserLookup::unreadable;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
