// Sharing the message area with the other programs of the BBS
// -----------------------------------------------------------
// The mailer and the tosser write new messages into the area while the
// daemon runs, the BBS marks a message read by writing its header in place,
// the sysop's tools save the user file, and any of them may remove a
// message. Another daemon may be started in the same area (cron and a BBS
// event at once). The daemon never writes a message file in place. What
// keeps the others' work from being lost, on every platform, with the
// primitives of platform/file_system.h:
//
// 1. One daemon per area. The pass runs under a lock on a file of the area
//    that only the daemon's own user can open (so a program that may only
//    read the area can't hold it), which the system lets go when the
//    process ends; a second daemon waits for it (lock_wait_ms at most).
//    Under the lock, the temporary files that a killed run left are
//    removed: a temporary file is never the only copy of a message (4
//    below), so nothing is lost. Where the lock can't be taken, the pass
//    runs without it, says so where the file system could lock, and
//    removes nothing. The area belongs to the daemon that holds the lock
//    file under its name now; a user who may write the area can take the
//    name away, and a second daemon then locks the file under it. So
//    before each swap the daemon asks whether its lock still locks the
//    area (still_locked); once it doesn't, the daemon puts nothing more in
//    place: the rewrites still waiting are dropped, as when memory runs out,
//    and it takes the lock anew, waiting for the other daemon, before it
//    goes on.
// 2. A message is read under a hold (open_to_hold). A message that another
//    program has open for writing (busy) is not read at all and is left for
//    the next run. Where the hold is guarded, a program that wants to write
//    the message later waits (or is kept out) until the daemon lets go, and
//    write_wanted tells the daemon. Where it isn't, the daemon compares the
//    file's stamps before and after its read, and leaves alone a message
//    written less than settle_ms ago, which a tosser may still be writing.
//    Those stamps, and every later one that decides the message's swap, are
//    then asked of the file system afresh (stamp_afresh): a network or FUSE
//    mount answers the plain ones from what it kept of the file, which a
//    write on the far side doesn't change. A read that fails, or that gets
//    less than the file held at its open, leaves the message alone too.
// 3. A rewrite puts the new content into a temporary file beside the
//    message, with the old file's rights. The rewrites wait in a group of
//    at most largest_group (fewer when the process may open fewer files),
//    for at most about longest_wait_ms, each message held meanwhile. Before
//    the next read of a file whose rewrite waits (the user file can be one
//    of the messages), the group is finished, so every read of the pass sees
//    every rewrite before it.
// 4. The group is finished so: the writeback of every temporary file is
//    started, then waited for, so the new content is on the disk before it
//    takes any name. Then, message by message, the checks are made (those
//    of an unguarded hold were made when its rewrite was queued too): the
//    name still leads to the very file that was read, unchanged (not
//    written, truncated, renamed or changed in its rights), still a regular
//    file that this process may write and that has a write permission bit.
//    Then the two files swap names in one step (exchange_names), so the old
//    file keeps a name, and what was swapped out is checked once more: the
//    same file, the same content, and no other program waiting to write it.
//    If not, the names are swapped back at once and the rewrite fails;
//    where the swap back fails too, the other program's file is renamed
//    back over the new one (rename_over), and failing that, kept beside the
//    message under a name no clean-up removes (kept_suffix), with a line
//    that says where: a temporary file is never the only copy of it. Only
//    then is the old file removed and let go. Where a file system can't
//    swap, the wait of another program is asked first, and replace_name
//    puts the new file in the old one's place in one step (the platform
//    says how), after the daemon let go of an unguarded hold and looked
//    once more; a new message takes a free name only (move_to_free_name). A
//    removed message can't be swapped, so it never comes back; older
//    content never goes over newer. The directory's names are synced once,
//    at the end of the pass.
// 5. When a resource runs out (disk space, inodes, quota, descriptors),
//    the rewrite that met it lets the group be finished, which frees what
//    the group held, and is tried once more alone; only then does it fail.
//    The same for a message or user file that can't be opened for want of
//    descriptors. So the pass stores every rewrite that one rewrite after
//    the other would store. When memory runs out, the rewrites still
//    waiting are dropped, not finished (drop_rewrites): their files stay as
//    they were, and the lines of the rewrites already done are printed.
// 6. Every failure leaves the file as it was, or as another program left
//    it, and prints the caller's line in its place among the lines of the
//    pass: a line waits while a rewrite before it waits.
//
// What this can't close: a program that opens a message for writing just
// before the swap and reaches it just after the last check (microseconds)
// writes into the old file, which is then gone; without a guarded hold, a
// program that keeps a message open for writing and writes much later; a
// second daemon that takes the area between the look at the lock and the
// swap; and where names can't be swapped (replace_name, as on Windows), a
// program that removes or writes the message between the last look and the
// rename, a call or two: the removed message is back under its name, the
// write is lost.

#include "message_area.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::int64_t nanoseconds_per_ms = 1000000;

// What a group keeps open per rewrite: the held message and its temporary
// file; and what the pass needs besides, at the most: standard input,
// output and error, the lock, the message read next, the user file (each
// of those two takes a second one for an instant while it is opened), the
// directory when it is synced, and some to spare.
constexpr std::size_t files_per_rewrite = 2;
constexpr std::size_t files_kept_aside = 12;

std::size_t group_limit_for(std::size_t open_file_limit)
{
    const std::size_t room =
        open_file_limit > files_kept_aside ? open_file_limit - files_kept_aside : 0;
    return std::clamp<std::size_t>(room / files_per_rewrite, 1, MessageArea::largest_group);
}

constexpr std::string_view temporary_prefix = ".rewrite-";
constexpr std::size_t temporary_letters = 6;
constexpr std::string_view letters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

bool is_temporary_name(std::string_view name)
{
    return name.size() == temporary_prefix.size() + temporary_letters
           && name.substr(0, temporary_prefix.size()) == temporary_prefix
           && name.find_first_not_of(letters, temporary_prefix.size()) == std::string_view::npos;
}

TemporaryFile::TemporaryFile(FileSystem& file_system, File file, std::string name)
    : file_system_(&file_system)
    , file_(std::move(file))
    , name_(std::move(name))
{
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_system_(other.file_system_)
    , file_(std::move(other.file_))
    , name_(std::move(other.name_))
{
    other.name_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept
{
    if (this != &other) {
        discard();
        file_system_ = other.file_system_;
        file_ = std::move(other.file_);
        name_ = std::move(other.name_);
        other.name_.clear();
    }
    return *this;
}

void TemporaryFile::keep()
{
    file_.reset();
    name_.clear();
}

std::string TemporaryFile::let_go()
{
    file_.reset();
    std::string name = std::move(name_);
    name_.clear();
    return name;
}

void TemporaryFile::discard()
{
    file_.reset();
    if (!name_.empty())
        file_system_->remove(name_);
    name_.clear();
}

// One rewrite waiting in the group: the message as read and held (none for
// a file that didn't exist), and its new content, kept in memory too so that
// it can be written again.
struct MessageArea::Member {
    unsigned ticket = 0;
    std::string path;
    std::optional<HeldFile> held;
    std::string content;
    TemporaryFile temporary;
    bool written = false;  // the temporary file holds `content` whole
    std::string kept_as;   // where another program's version is, when kept
};

MessageArea::MessageArea(FileSystem& file_system, Console& console)
    : file_system_(file_system)
    , console_(console)
    , group_limit_(group_limit_for(file_system.open_file_limit()))
    , name_state_(static_cast<std::uint64_t>(file_system.wall_clock())
                  ^ static_cast<std::uint64_t>(file_system.steady_clock()) << 17)
{
}

MessageArea::~MessageArea() = default;

void MessageArea::say(std::string line)
{
    waiting_.push_back({std::move(line), 0, false, {}});
    flush_lines();
}

// Marks the lines of the rewrite: it takes no memory, so a rewrite that was
// stored is always told, memory or not.
void MessageArea::tell(unsigned ticket, Fate fate)
{
    for (WaitingLine& line : waiting_) {
        if (line.ticket == ticket)
            line.fate = fate;
    }
    if (fate == Fate::failed || fate == Fate::kept)
        ++failed_;
}

// Prints every line whose turn has come: a plain line once nothing before it
// waits, a failure line once its rewrite has failed (and none once it was
// stored).
void MessageArea::flush_lines()
{
    while (!waiting_.empty()) {
        const WaitingLine& line = waiting_.front();
        if (!line.told())
            break;
        if (line.shown())
            console_.print(line.text);
        waiting_.pop_front();
    }
}

void MessageArea::drop_rewrites()
{
    // The old files are let go of, and the new content of each is removed
    // with its temporary file.
    group_.clear();
    held_.reset();
    for (const WaitingLine& line : waiting_) {
        if (line.told() && line.shown())
            console_.print(line.text);
    }
    waiting_.clear();
    for (const std::string& directory : unsynced_directories_)
        file_system_.sync_directory(directory);
    unsynced_directories_.clear();
}

bool MessageArea::hold_once(const std::string& path, HeldFile& held, void* buffer, std::size_t size,
                            std::size_t& got, HoldOutcome& outcome)
{
    FileSystem::Opened opened = file_system_.open_to_hold(path);
    switch (opened.fault) {
    case Fault::none:
        break;
    case Fault::exhausted:
        return false;
    case Fault::busy:
        outcome = HoldOutcome::being_written;
        return true;
    case Fault::not_a_file:
        outcome = HoldOutcome::not_a_file;
        return true;
    default:
        outcome = HoldOutcome::cannot_open;
        return true;
    }
    // Nothing tells this hold when another program writes the file: one
    // that did so just now may not have finished.
    if (!opened.guarded
        && file_system_.wall_clock() - opened.stamp.modified < settle_ms * nanoseconds_per_ms) {
        outcome = HoldOutcome::being_written;
        return true;
    }

    // The whole buffer in one request, up to the length the file had.
    const std::size_t expected =
        opened.stamp.size < size ? static_cast<std::size_t>(opened.stamp.size) : size;
    got = 0;
    while (got < expected) {
        const std::int64_t n =
            file_system_.read(*opened.file, static_cast<char*>(buffer) + got, expected - got);
        if (n < 0) {
            outcome = HoldOutcome::cannot_open;
            return true;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (!opened.guarded) {
        FileStamp after;
        if (file_system_.stamp_afresh(*opened.file, after) != Fault::none
            || !(after == opened.stamp)) {
            outcome = HoldOutcome::being_written;
            return true;
        }
    }
    if (got < expected) {
        outcome = HoldOutcome::cannot_open;  // a read error, or cut meanwhile
        return true;
    }
    held.file = std::move(opened.file);
    held.path = path;
    held.as_read = opened.stamp;
    held.guarded = opened.guarded;
    outcome = HoldOutcome::held;
    return true;
}

HoldOutcome MessageArea::hold(const std::string& path, void* buffer, std::size_t size,
                              std::size_t& got)
{
    release();
    current_ = path;
    HeldFile held;
    HoldOutcome outcome = HoldOutcome::cannot_open;
    if (!hold_once(path, held, buffer, size, got, outcome)) {
        // No descriptor free: the group gives back what it holds.
        finish_rewrites();
        if (!hold_once(path, held, buffer, size, got, outcome))
            outcome = HoldOutcome::cannot_open;
    }
    if (outcome == HoldOutcome::held)
        held_ = std::move(held);
    return outcome;
}

void MessageArea::release()
{
    held_.reset();
    current_.clear();
    current_expected_.reset();
}

void MessageArea::let_go_while_waiting()
{
    if (held_ && held_->path == current_) {
        current_expected_ = held_->as_read;
        held_.reset();
    }
}

// Holds `path` now for a rewrite of a file that isn't held (yet, or any
// more). Leaves `held` empty when there is no such file, which is then
// created. False when the file must not be rewritten.
bool MessageArea::take_hold(const std::string& path, std::optional<HeldFile>& held)
{
    FileSystem::Opened opened = file_system_.open_to_hold(path);
    if (opened.fault == Fault::exhausted) {
        finish_rewrites();
        opened = file_system_.open_to_hold(path);
    }
    if (opened.fault == Fault::missing && !(path == current_ && current_expected_))
        return true;
    if (opened.fault != Fault::none)
        return false;
    // The message being routed, whose earlier rewrite was finished early: it
    // must still be the file that rewrite left.
    if (path == current_ && current_expected_ && !same_content(opened.stamp, *current_expected_))
        return false;
    held.emplace();
    held->file = std::move(opened.file);
    held->path = path;
    held->as_read = opened.stamp;
    held->guarded = opened.guarded;
    return true;
}

// Six letters or digits that the names of the files made so far don't
// foretell.
std::string MessageArea::random_letters()
{
    name_state_ = name_state_ * 6364136223846793005u + 1442695040888963407u;
    std::uint64_t bits = name_state_ >> 16;
    std::string chosen;
    for (std::size_t i = 0; i < temporary_letters; ++i, bits /= letters.size())
        chosen += letters[bits % letters.size()];
    return chosen;
}

TemporaryFile MessageArea::create_temporary(const std::string& beside, OpenedFile* like,
                                            Fault& fault)
{
    const std::string directory = file_system_.directory_of(beside);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = directory + std::string(temporary_prefix) + random_letters();
        FileSystem::Opened created = file_system_.create_file(name, like);
        fault = created.fault;
        if (fault == Fault::none)
            return TemporaryFile(file_system_, std::move(created.file), std::move(name));
        if (fault != Fault::exists)
            return {};
    }
    fault = Fault::failed;
    return {};
}

// Puts the member's content into its temporary file, making the file first.
Fault MessageArea::write_member(Member& member)
{
    member.written = false;
    Fault fault = Fault::none;
    if (!member.temporary) {
        OpenedFile* like = member.held ? member.held->file.get() : nullptr;
        member.temporary = create_temporary(member.path, like, fault);
        if (fault != Fault::none)
            return fault;
    }
    fault = file_system_.write_whole(member.temporary.file(), member.content.data(),
                                     member.content.size());
    if (fault != Fault::none) {
        // A file that ran out of room gives it back.
        member.temporary.discard();
        return fault;
    }
    member.written = true;
    return Fault::none;
}

// The checks of a rewrite, made at its swap (and, for an unguarded hold,
// when it is queued).
// Whether another program has asked to write the message is asked once, on
// what the swap put aside, when it decides.
bool MessageArea::still_as_read(const Member& member)
{
    const HeldFile& held = *member.held;
    FileStamp now;
    return deciding_stamp(held, member.path, now) == Fault::none && now.kind == FileKind::regular
           && same_state(now, held.as_read) && !now.read_only
           && file_system_.may_write(member.path, now);
}

// Whether the message, as the read found it, is one this process may
// write: asked of what the hold already knows, without a look at the name.
bool MessageArea::writable_as_read(const Member& member)
{
    const FileStamp& as_read = member.held->as_read;
    return !as_read.read_only && file_system_.may_write(member.path, as_read);
}

// The stamp of the file under `path`, for a check that decides a swap of
// the message `held`. Where the hold doesn't guard, it is asked of the
// file system afresh: what a network or FUSE mount keeps of it may be older
// than a write on the far side just now.
Fault MessageArea::deciding_stamp(const HeldFile& held, const std::string& path, FileStamp& stamp)
{
    return held.guarded ? file_system_.stamp_of_name(path, LinkRule::refuse, stamp)
                        : file_system_.stamp_of_name_afresh(path, LinkRule::refuse, stamp);
}

// Whether the area is still this daemon's to change: it holds no lock, or
// the lock file's name still leads to the file it locked. Asked before each
// swap, so that a daemon whose lock was taken away (and that another daemon
// may hold now) puts nothing more in place.
bool MessageArea::area_still_ours()
{
    if (lock_ && !lock_taken_away_ && !file_system_.still_locked(*lock_))
        lock_taken_away_ = true;
    return !lock_taken_away_;
}

// Gives the member's synced temporary file the message's name, by the rules
// at the top of this file. Unless stored, the name holds what it held, or
// what another program put there.
MessageArea::Fate MessageArea::put_in_place(Member& member)
{
    TemporaryFile& temporary = member.temporary;
    if (!member.held) {
        if (file_system_.move_to_free_name(temporary.file(), temporary.name(), member.path)
            != Fault::none)
            return Fate::failed;
        temporary.keep();
        return Fate::stored;
    }
    HeldFile& held = *member.held;
    if (!still_as_read(member))
        return Fate::failed;
    switch (file_system_.exchange_names(temporary.name(), member.path)) {
    case Fault::none: {
        // The temporary name now holds what had the message's name.
        FileStamp displaced;
        const bool intact = deciding_stamp(held, temporary.name(), displaced) == Fault::none
                            && same_content(displaced, held.as_read)
                            && !(held.guarded && file_system_.write_wanted(*held.file));
        if (intact) {
            temporary.discard();  // the old content
            return Fate::stored;
        }
        if (file_system_.exchange_names(temporary.name(), member.path) == Fault::none)
            return Fate::failed;
        // The swap back failed: the message's name holds the rewrite, the
        // temporary name the other program's version, which is no longer
        // the daemon's to remove. It goes back under the message's name
        // over the rewrite, which alone is lost; else it is kept.
        member.kept_as = temporary.let_go();
        if (file_system_.rename_over(member.kept_as, member.path) == Fault::none)
            return Fate::failed;
        keep_other_version(member);
        return Fate::kept;
    }
    case Fault::unsupported:
        // Nothing to swap back here: asked before the replace.
        if (held.guarded && file_system_.write_wanted(*held.file))
            return Fate::failed;
        if (!held.guarded) {
            // A FUSE layer moves a file that is still open out of the way
            // (as .fuse_hidden...) before it renames another over it, and
            // the message's name leads to nothing meanwhile. This hold
            // guards nothing: it goes first, and the name is looked at
            // afresh once more.
            held.file.reset();
            if (!still_as_read(member))
                return Fate::failed;
        }
        if (file_system_.replace_name(temporary.file(), temporary.name(), member.path, held.file,
                                      held.as_read)
            != Fault::none)
            return Fate::failed;
        temporary.keep();
        return Fate::stored;
    default:
        return Fate::failed;  // removed meanwhile, or no permission
    }
}

// Gives another program's version of the member's message, under the name
// member.kept_as since the swap back failed, a name that no clean-up
// removes, beside the message: kept_suffix and letters after the message's
// name. Where it can't be moved, it stays where it is.
void MessageArea::keep_other_version(Member& member)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = member.path + std::string(kept_suffix) + random_letters();
        const Fault fault =
            file_system_.move_to_free_name(*member.held->file, member.kept_as, name);
        if (fault == Fault::none)
            member.kept_as = std::move(name);
        if (fault != Fault::exists)
            return;
    }
}

void MessageArea::rewrite(const std::string& path, const void* data, std::size_t size,
                          std::string failure_line, std::string announcement)
{
    // A second rewrite of the message being routed while its first waits.
    Member* member = nullptr;
    if (!group_.empty() && group_.back()->path == path && path == current_ && !held_)
        member = group_.back().get();
    std::unique_ptr<Member> added;
    if (!member) {
        added = std::make_unique<Member>();
        added->ticket = ++next_ticket_;
        added->path = path;
        member = added.get();
    }
    if (!announcement.empty())
        waiting_.push_back({std::move(announcement), member->ticket, false, {}});
    waiting_.push_back({std::move(failure_line), member->ticket, true, {}});
    member->content.assign(static_cast<const char*>(data), size);

    bool queued = false;
    if (added) {
        if (held_ && held_->path == path) {
            added->held = std::move(held_);
            held_.reset();
        }
        queued = added->held ? true : take_hold(path, added->held);
        // The swap makes every check again, and where the hold guards, a
        // look at the name now would only fail sooner: what the read saw
        // is enough to spare a message that can't be written a temporary
        // file (on Windows one made with such a message's rights may not
        // even be removable by its name). Where the hold doesn't guard, the
        // look leaves a message that the far side wrote since the read
        // before a temporary file is made for it.
        queued = queued
                 && (!added->held
                     || (added->held->guarded ? writable_as_read(*added) : still_as_read(*added)));
    } else {
        queued = true;
    }
    if (queued) {
        Fault fault = write_member(*member);
        if (fault == Fault::exhausted && group_.size() > (added ? 0 : 1)) {
            // Out of room: the rest of the group gives back what it holds,
            // and this rewrite is tried once more, alone.
            finish_all_but(added ? nullptr : member);
            fault = write_member(*member);
        }
        queued = fault == Fault::none;
    }

    if (queued) {
        if (added) {
            if (group_.empty())
                group_started_ = file_system_.steady_clock();
            group_.push_back(std::move(added));
        }
    } else {
        // The file stays as it was; the message, if it is still being
        // routed, stays held for a later rewrite of it.
        std::unique_ptr<Member> failed = std::move(added);
        if (!failed) {
            const auto at = std::find_if(group_.begin(), group_.end(),
                                         [&](const auto& m) { return m.get() == member; });
            failed = std::move(*at);
            group_.erase(at);
        }
        if (failed->held && failed->path == current_ && !held_)
            held_ = std::move(failed->held);
        tell(failed->ticket, Fate::failed);
    }
    flush_lines();
}

bool MessageArea::rewrites_due() const
{
    return group_.size() >= group_limit_
           || (!group_.empty()
               && file_system_.steady_clock() - group_started_
                      >= longest_wait_ms * nanoseconds_per_ms);
}

bool MessageArea::rewrite_waits_for(const FileStamp& stamp) const
{
    return std::any_of(group_.begin(), group_.end(), [&](const auto& member) {
        return member->held && same_file(member->held->as_read, stamp);
    });
}

void MessageArea::finish_rewrites()
{
    finish_all_but(nullptr);
}

void MessageArea::finish_all_but(const Member* kept)
{
    std::vector<std::unique_ptr<Member>> finishing;
    std::vector<std::unique_ptr<Member>> staying;
    for (auto& member : group_)
        (member.get() == kept ? staying : finishing).push_back(std::move(member));
    group_ = std::move(staying);
    if (!group_.empty())
        group_started_ = file_system_.steady_clock();

    // Every file's writeback is started before the first wait, so the disk
    // works on all of them at once.
    for (auto& member : finishing) {
        if (member->written)
            file_system_.start_writeback(member->temporary.file());
    }
    std::vector<Member*> out_of_room;
    for (auto& member : finishing) {
        if (!member->written)
            continue;
        const Fault fault = file_system_.wait_writeback(member->temporary.file());
        if (fault == Fault::exhausted)
            out_of_room.push_back(member.get());
        member->written = fault == Fault::none;
    }
    const auto put = [&](Member& member) {
        // Noted before the swap: nothing after it may need memory that
        // isn't there.
        if (member.written)
            unsynced_directories_.insert(file_system_.directory_of(member.path));
        const Fate fate = !area_still_ours() ? Fate::dropped
                          : member.written   ? put_in_place(member)
                                             : Fate::failed;
        if (member.path == current_) {
            // The message being routed: a later rewrite of it must find the
            // file as this one left it.
            if (fate == Fate::stored)
                file_system_.stamp_of_name(member.path, LinkRule::refuse,
                                           current_expected_.emplace());
            else if (member.held)
                current_expected_ = member.held->as_read;
        }
        if (fate == Fate::kept && kept_line_) {
            for (WaitingLine& line : waiting_) {
                if (line.ticket == member.ticket && line.failure)
                    line.text = kept_line_(member.path, member.kept_as);
            }
        }
        tell(member.ticket, fate);
        flush_lines();  // each line as soon as its rewrite is done
    };
    for (auto& member : finishing) {
        if (std::find(out_of_room.begin(), out_of_room.end(), member.get()) == out_of_room.end())
            put(*member);
    }
    // What the disk had no room for, before the others gave theirs back,
    // is written once more now.
    for (Member* member : out_of_room) {
        member->temporary.discard();
        if (write_member(*member) == Fault::none) {
            file_system_.start_writeback(member->temporary.file());
            member->written = file_system_.wait_writeback(member->temporary.file()) == Fault::none;
        }
        put(*member);
    }
    finishing.clear();  // lets go of the old files and what is left of the temporary ones
    flush_lines();
}

void MessageArea::end_pass()
{
    release();
    finish_rewrites();
    for (const std::string& directory : unsynced_directories_)
        file_system_.sync_directory(directory);
    unsynced_directories_.clear();
}

void MessageArea::yield_area()
{
    for (const auto& member : group_)
        tell(member->ticket, Fate::dropped);
    group_.clear();
    held_.reset();
    current_expected_.reset();
    flush_lines();
    lock_.reset();
    lock_taken_away_ = false;
}

MessageArea::Lock MessageArea::lock_area()
{
    const std::int64_t deadline = file_system_.steady_clock() + lock_wait_ms * nanoseconds_per_ms;
    for (;;) {
        lock_owner_.clear();
        switch (file_system_.lock_directory(lock_, lock_owner_)) {
        case Fault::none:
            return Lock::locked;
        case Fault::busy:
            break;
        case Fault::unsupported:
            return Lock::unavailable;
        case Fault::not_a_file:
            return Lock::not_a_file;
        case Fault::refused:
            return lock_owner_.empty() ? Lock::failed : Lock::not_ours;
        default:
            return Lock::failed;
        }
        if (file_system_.steady_clock() >= deadline)
            return Lock::timed_out;
        file_system_.sleep(100);
    }
}

void MessageArea::remove_stale_temporaries()
{
    if (!lock_)
        return;
    std::vector<std::string> stale;
    const Fault listed = file_system_.list_directory([&](std::string_view name, FileKind kind) {
        if (kind == FileKind::regular && is_temporary_name(name))
            stale.emplace_back(name);
    });
    if (listed != Fault::none)
        return;
    for (const std::string& name : stale)
        file_system_.remove(name);
}

bool replace_file_content(FileSystem& file_system, const std::string& path, const void* data,
                          std::size_t size)
{
    struct Silent final : Console {
        void print(std::string_view) override {}
    } silent;
    MessageArea area(file_system, silent);
    area.rewrite(path, data, size, "");
    area.end_pass();
    return area.failed_rewrites() == 0;
}
