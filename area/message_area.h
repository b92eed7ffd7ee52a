// The daemon's pass in a live message area: the message being routed, held
// from its read; the rewrites, grouped so that one sync of the disk serves
// many; the console lines, in the order of the pass around them; and the
// lock that keeps a second daemon out. The rules for sharing the area with
// the other programs of the BBS are written down at the top of
// message_area.cc, once for every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console.h"
#include "file_system.h"

// How the read of a message file to hold it went.
enum class HoldOutcome {
    held,           // read whole, and held until released or rewritten
    cannot_open,    // missing, access refused, or it couldn't be read whole
    not_a_file,     // a directory, device, fifo, socket or symbolic link now
    being_written,  // another program is writing it: not read, or not to be used
};

// A message file as the daemon read it, and the hold on it.
struct HeldFile {
    File file;
    std::string path;
    FileStamp as_read;
    bool guarded = false;  // another program's wish to write it is noticed
};

// A new file left beside an old one. It is removed when it goes, unless it
// was given the old one's name (kept).
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(FileSystem& file_system, File file, std::string name);
    ~TemporaryFile() { discard(); }
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    explicit operator bool() const { return file_ != nullptr; }
    OpenedFile& file() { return *file_; }
    const std::string& name() const { return name_; }

    // Its name now belongs to a message: it is no longer removed.
    void keep();
    // What stands under its name is no longer its to remove: it is closed,
    // and its name handed over, which takes no memory.
    std::string let_go();
    // Closes it and removes whatever stands under its name.
    void discard();

private:
    FileSystem* file_system_ = nullptr;
    File file_;
    std::string name_;
};

// The names of the temporary files: a dot, so that no pass takes one for a
// message and a listing hides it, and no ".MSG" at the end.
bool is_temporary_name(std::string_view name);

// What follows a message's name in the name of another program's version of
// it that couldn't be put back ("1.MSG.kept-Ab12Cd"): no temporary name, no
// ".MSG" at the end, so that neither a pass nor a clean-up takes it.
inline constexpr std::string_view kept_suffix = ".kept-";

class MessageArea {
public:
    // The most rewrites that wait together, and the longest time the first
    // of them waits for the others. A program that wants to write a message
    // of the group waits about that long at most.
    static constexpr std::size_t largest_group = 64;
    static constexpr std::int64_t longest_wait_ms = 100;
    // A message whose hold can't tell another program's writing, written
    // less than this long ago, is taken to be still being written.
    static constexpr std::int64_t settle_ms = 2000;
    // How long a daemon waits for another one at work in the same area.
    static constexpr std::int64_t lock_wait_ms = std::int64_t{10} * 60 * 1000;

    MessageArea(FileSystem& file_system, Console& console);
    // Whatever still waits is dropped: every file stays as it was.
    ~MessageArea();
    MessageArea(const MessageArea&) = delete;
    MessageArea& operator=(const MessageArea&) = delete;

    FileSystem& file_system() { return file_system_; }

    // Prints a line of the pass: at once, or in its turn when a rewrite
    // before it still waits.
    void say(std::string line);

    // Reads at most `size` bytes of the message file `path` into `buffer`,
    // setting `got`, and holds it: from now on no rewrite puts new content
    // over what another program writes into it, and another program that
    // wants to write it waits until the daemon lets go. Holding a message
    // lets go of the one before, unless its rewrite waits.
    HoldOutcome hold(const std::string& path, void* buffer, std::size_t size, std::size_t& got);

    // Lets go of the message held, unless its rewrite waits.
    void release();

    // Lets go of the message being routed while the pass waits for
    // something else, so that no program waits on it meanwhile. A later
    // rewrite of it holds it anew, and goes on only if it is still the file
    // as read.
    void let_go_while_waiting();

    // Replaces the content of the file `path` (the message held, or any
    // other file, which is then held now) by `size` bytes at `data`. The new
    // content waits in the group; when it can't be stored, now or when the
    // group is finished, `failure_line` is printed in its place among the
    // lines and the file holds what it held, or what another program put
    // there. `announcement`, if any, is printed before it once the rewrite
    // is done, whether it was stored or not: so the lines of a pass that is
    // killed name no rewrite that was still to come. A second rewrite of the
    // message held while the first waits puts its content in the first one's
    // place.
    void rewrite(const std::string& path, const void* data, std::size_t size,
                 std::string failure_line, std::string announcement = {});

    // The group should be finished before the next message is read: it is
    // full, or its first rewrite has waited long enough.
    bool rewrites_due() const;

    // Stores every waiting rewrite, prints the lines that waited for them.
    void finish_rewrites();

    // The file of `stamp` has a rewrite waiting: a read of it now would
    // see the old content.
    bool rewrite_waits_for(const FileStamp& stamp) const;

    // Finishes the group and makes the new names last on the disk.
    void end_pass();

    // Memory ran out: every rewrite that waits is dropped, its file left as
    // it was (the next run routes it again), and the lines that wait for no
    // dropped rewrite are printed. Needs no memory of its own.
    void drop_rewrites();

    // How many rewrites failed so far.
    std::size_t failed_rewrites() const { return failed_; }

    // The line printed in the place of a rewrite's failure line when the
    // swap back after another program's change failed and that program's
    // version of the message (`path`) could not be put back under its name:
    // where it is kept (`kept_as`), which no clean-up removes. Without it,
    // the failure line.
    using KeptLine =
        std::function<std::string(const std::string& path, const std::string& kept_as)>;
    void say_kept_versions_with(KeptLine line) { kept_line_ = std::move(line); }

    enum class Lock {
        locked,       // no other daemon works here until this one ends
        unavailable,  // the file system has no such lock: the pass runs without
        not_a_file,   // the lock file's name is taken by a link or the like
        not_ours,     // the lock file belongs to lock_owner(), not this daemon's user
        failed,       // the lock could not be taken for another reason
        timed_out,    // another daemon kept it for lock_wait_ms
    };
    // Waits until no other daemon works in the current directory. Where the
    // lock can't be taken (all but locked and timed_out), the pass runs
    // without it.
    Lock lock_area();
    const std::string& lock_owner() const { return lock_owner_; }

    // The lock was taken from this daemon during the pass: a user who may
    // write the area removed or replaced the lock file, and another daemon
    // may hold the area now. No rewrite has been put in place since that
    // was seen, and none is until the lock is taken anew: yield_area, then
    // lock_area.
    bool lock_taken_away() const { return lock_taken_away_; }
    // Drops every rewrite still waiting, not finished, as when memory runs
    // out (their files stay as they were, their lines unprinted, the other
    // lines printed), and lets go of the lock that was taken away, without
    // removing the file that now stands under its name.
    void yield_area();

    // Removes the temporary files that a killed run left in the current
    // directory. Only under the lock: no running daemon owns them then.
    void remove_stale_temporaries();

private:
    struct Member;
    // How a rewrite ended: its content stored under the message's name; not
    // stored, the message as it was or as another program left it; or
    // dropped unfinished, the message as it was, its lines unprinted.
    enum class Fate { stored, failed, dropped, kept };
    struct WaitingLine {
        std::string text;
        unsigned ticket = 0;       // the rewrite it waits for; 0 for none
        bool failure = true;       // printed only if that rewrite fails
        std::optional<Fate> fate;  // how that rewrite went, once it is done

        // Its turn may come: it waits for no rewrite, or that one is done.
        bool told() const { return ticket == 0 || fate.has_value(); }
        // Printed when its turn comes: the announcement of a rewrite that
        // was not dropped, the failure line of one that failed (which says
        // where another program's version is kept, if it must).
        bool shown() const
        {
            return ticket == 0
                   || (failure ? *fate == Fate::failed || *fate == Fate::kept
                               : *fate != Fate::dropped);
        }
    };

    bool hold_once(const std::string& path, HeldFile& held, void* buffer, std::size_t size,
                   std::size_t& got, HoldOutcome& outcome);
    bool take_hold(const std::string& path, std::optional<HeldFile>& held);
    Fault write_member(Member& member);
    bool still_as_read(const Member& member);
    bool writable_as_read(const Member& member);
    Fault deciding_stamp(const HeldFile& held, const std::string& path, FileStamp& stamp);
    Fate put_in_place(Member& member);
    bool area_still_ours();
    void finish_all_but(const Member* kept);
    void tell(unsigned ticket, Fate fate);
    void flush_lines();
    TemporaryFile create_temporary(const std::string& beside, OpenedFile* like, Fault& fault);
    std::string random_letters();
    void keep_other_version(Member& member);

    FileSystem& file_system_;
    Console& console_;
    const std::size_t group_limit_;
    std::optional<HeldFile> held_;  // the message being routed, while not in the group
    std::string current_;           // its path
    // When the group was finished while the message was routed: the state
    // its file must have for a later rewrite of it to go on.
    std::optional<FileStamp> current_expected_;
    std::vector<std::unique_ptr<Member>> group_;
    std::int64_t group_started_ = 0;
    unsigned next_ticket_ = 0;
    std::deque<WaitingLine> waiting_;
    std::set<std::string> unsynced_directories_;
    std::size_t failed_ = 0;
    KeptLine kept_line_;
    File lock_;
    bool lock_taken_away_ = false;
    std::string lock_owner_;
    std::uint64_t name_state_ = 0;
};

// Replaces the content of the file `path` as one rewrite of its own, done
// when this returns: true only when the new content was stored whole.
bool replace_file_content(FileSystem& file_system, const std::string& path, const void* data,
                          std::size_t size);
