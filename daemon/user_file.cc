#include "user_file.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

constexpr std::size_t record_size = sizeof(UserRecord);
constexpr std::int64_t nanoseconds_per_ms = 1000000;
// How often a user file that another program holds is tried again.
constexpr std::int64_t held_pause_ms = 10;

// Whole records at a time: a few large reads cost far less than one read a
// record, and the records are compared where they lie.
constexpr std::size_t records_per_read = 364;
char read_ahead[records_per_read * record_size];

// The cut last record of a file whose length is no multiple of 180: its
// bytes, then NULs, so nothing of an earlier record makes up a name.
UserRecord user_record;

// The state of the user file when a wait for it to settle last ran out. A
// look-up that finds it so again doesn't wait a second time.
std::optional<FileStamp> unsettled_stamp;

// A wait for the user file held by another program ran out, and the next
// look-up that finds it held so doesn't wait again.
bool held_too_long = false;

// A state of the user file and when this pass first saw it, for a file
// whose time of last write can't be trusted (ahead of this machine's clock).
std::optional<FileStamp> watched_stamp;
std::int64_t watched_since = 0;

// Most records differ from the name in their first byte: that is tested
// before anything else. The empty name never gets here, and a name is never
// longer than a record.
bool record_matches(const char* record, std::string_view name)
{
    return record[0] == name[0] && record[name.size()] == '\0'
           && std::memcmp(record + 1, name.data() + 1, name.size() - 1) == 0;
}

// The first of `count` records at `records` that matches, or null.
const char* first_match(const char* records, std::size_t count, std::string_view name)
{
    const char first = name[0];
    const std::size_t end = name.size();
    for (const char* record = records; count > 0; --count, record += record_size) {
        if (record[0] == first && record[end] == '\0'
            && std::memcmp(record + 1, name.data() + 1, end - 1) == 0)
            return record;
    }
    return nullptr;
}

// `cut`: the reads ended before the length the file had at its open.
enum class Search { found, not_found, cut, unreadable };

// One pass over the open file from its first record to the first match.
// `length` is how long the file was when it was opened: once that much is
// read, no read is spent on finding its end. (A file that grew meanwhile
// has changed, and its answer is not trusted anyway.) The first read is
// always made, so a file that can't be read says so.
Search search_records(FileSystem& file_system, OpenedFile& file, std::string_view name,
                      std::uint64_t length)
{
    std::uint64_t total = 0;
    bool tried = false;
    bool ended_early = false;
    for (;;) {
        std::size_t filled = 0;
        while (filled < sizeof read_ahead && (total < length || !tried)) {
            tried = true;
            const std::int64_t got =
                file_system.read(file, read_ahead + filled, sizeof read_ahead - filled);
            if (got < 0)
                return Search::unreadable;
            if (got == 0) {
                ended_early = total < length;
                break;
            }
            filled += static_cast<std::size_t>(got);
            total += static_cast<std::uint64_t>(got);
        }
        const std::size_t whole = filled - filled % record_size;
        if (first_match(read_ahead, whole / record_size, name))
            return Search::found;
        if (ended_early)
            return Search::cut;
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

// How long from now until the file of `stamp`, unchanged, counts as
// settled; 0 when it does now.
std::int64_t time_to_settle(FileSystem& file_system, const FileStamp& stamp)
{
    const std::int64_t settle = user_file_settle_ms * nanoseconds_per_ms;
    const std::int64_t by_its_time = stamp.modified + settle - file_system.wall_clock();
    if (!watched_stamp || !(*watched_stamp == stamp)) {
        watched_stamp = stamp;
        watched_since = file_system.steady_clock();
    }
    const std::int64_t by_watching = watched_since + settle - file_system.steady_clock();
    return std::max<std::int64_t>(0, std::min(by_its_time, by_watching));
}

}  // namespace

Fault check_user_file(FileSystem& file_system, const char* userFilePath)
{
    unsettled_stamp.reset();
    watched_stamp.reset();
    held_too_long = false;
    // A user file that another program holds (on Windows, a tool that saves
    // it sharing nothing) is there: it is waited for as long as a look-up
    // waits for one being saved, and then the pass goes on, each look-up
    // meeting it as it does.
    const std::int64_t deadline =
        file_system.steady_clock() + user_file_wait_ms * nanoseconds_per_ms;
    for (;;) {
        const Fault fault = file_system.open_to_read(userFilePath, LinkRule::follow).fault;
        if (fault != Fault::busy)
            return fault;
        if (file_system.steady_clock() >= deadline)
            return Fault::none;
        file_system.sleep(held_pause_ms);
    }
}

UserLookup find_user(MessageArea& area, const char* userFilePath, std::string_view name)
{
    // The empty name matches the empty record buffer before any read; a
    // name longer than a record's matches none.
    if (name.empty())
        return UserLookup::found;
    if (name.size() >= record_size)
        return UserLookup::not_found;

    FileSystem& file_system = area.file_system();
    const std::int64_t deadline =
        file_system.steady_clock() + user_file_wait_ms * nanoseconds_per_ms;
    bool group_finished = false;
    const auto wait = [&](std::int64_t milliseconds) {
        if (!group_finished) {
            // No program should wait on a queued message while this waits.
            area.finish_rewrites();
            group_finished = true;
        }
        area.let_go_while_waiting();
        file_system.sleep(milliseconds);
    };
    for (;;) {
        FileSystem::Opened opened = file_system.open_to_read_again(userFilePath, LinkRule::follow);
        if (opened.fault == Fault::exhausted && !group_finished) {
            // No descriptor free: the group gives back what it holds.
            area.finish_rewrites();
            group_finished = true;
            continue;
        }
        if (opened.fault == Fault::busy) {
            // Held by another program, as while it is saved: waited for
            // like a file that is changing.
            if (held_too_long)
                return UserLookup::unsettled;
            if (file_system.steady_clock() >= deadline) {
                held_too_long = true;
                return UserLookup::unsettled;
            }
            wait(held_pause_ms);
            continue;
        }
        if (!opened.file)
            return opened.fault == Fault::exhausted ? UserLookup::no_descriptor
                                                    : UserLookup::unreadable;
        held_too_long = false;
        if (area.rewrite_waits_for(opened.stamp)) {
            opened.file.reset();
            area.finish_rewrites();
            continue;
        }
        const Search search = search_records(file_system, *opened.file, name, opened.stamp.size);
        switch (search) {
        case Search::found:
            // A record that was read is a user, whatever happens to the
            // file around it.
            return UserLookup::found;
        case Search::unreadable:
            return UserLookup::unreadable;
        case Search::not_found:
        case Search::cut:
            break;
        }
        // The name still leads to the file read, in the state it had at its
        // open: one look at the name tells both, since the open file can't
        // be another with the same identity while it is open.
        FileStamp after;
        const bool unchanged =
            file_system.stamp_of_name(userFilePath, LinkRule::follow, after) == Fault::none
            && after == opened.stamp;
        opened.file.reset();
        // Reads that end early in a file that stayed as it was: what they
        // didn't give is not known. (One that changed is read again.)
        if (unchanged && search == Search::cut)
            return UserLookup::unreadable;
        const std::int64_t to_settle = unchanged ? time_to_settle(file_system, after) : 0;
        if (unchanged && to_settle == 0)
            return UserLookup::not_found;
        if (unsettled_stamp && *unsettled_stamp == after)
            return UserLookup::unsettled;
        const std::int64_t now = file_system.steady_clock();
        if (now >= deadline) {
            unsettled_stamp = after;
            return UserLookup::unsettled;
        }
        const std::int64_t pause = std::min(std::max(to_settle, 10 * nanoseconds_per_ms),
                                            deadline - now + nanoseconds_per_ms);
        wait((pause + nanoseconds_per_ms - 1) / nanoseconds_per_ms);
    }
}
