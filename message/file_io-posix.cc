// The file system on POSIX systems (Linux first of all).
//
// Sharing the message area with the other programs of the BBS
// -----------------------------------------------------------
// The mailer and the tosser write new messages into the area while the
// daemon runs, the BBS marks a message read by writing its header in place,
// and any of them may remove a message. The daemon never writes a message
// file in place: it writes the new content into a temporary file beside it
// and swaps that in under the message's name. What keeps the others' work
// from being lost:
//
// 1. The daemon opens a message read-only and asks for a read lease on it
//    before reading. The kernel refuses the lease while any process has the
//    file open for writing: the message is still being written, so it is
//    not read and is left for the next run (HoldOutcome::being_written).
// 2. While the daemon holds the lease, a program that opens the file for
//    writing (or truncates it) breaks the lease: its open waits until the
//    daemon lets go, and the kernel notifies the daemon with SIGIO, which is
//    ignored; the daemon sees the break with F_GETLEASE. A broken lease
//    means the rewrite must not happen.
// 3. The rewrite swaps the two files in one step (renameat2 with
//    RENAME_EXCHANGE), so the old file keeps a name for a moment, then
//    checks what it swapped out: the same file as read, unchanged, lease
//    not broken. If not, it swaps back at once, the other program's file
//    gets its name again, and the rewrite fails. A message that was removed
//    can't be swapped at all, so it is never brought back.
// 4. Only then is the old file removed and its lease let go.
//
// The daemon groups its rewrites: it queues up to a few dozen new contents
// in their temporary files, keeping each message's lease, then syncs them
// all and swaps each in as above, so a program that wants to write a queued
// message waits until the group is done (a fraction of a second).
//
// Leases need the file's owner or CAP_LEASE, and a file system that has
// them. Without one, the daemon compares the file's identity, size and
// times before and after its read, before the swap and on what it swapped
// out; that sees any change that the file system's timestamps show, but not
// a program that holds the file open for writing and writes later.
//
// Every temporary file is synced before its swap, so after a crash the name
// holds the old content or the new one, whole. The directory is synced once,
// at the end of the pass (finish_rewrites).
//
// What this can't close: an open for writing that looked the name up just
// before the swap and reaches the lease just after the last check (a few
// microseconds) writes into the old file, which is then gone; and when that
// happens while a second program opens the new file in the moment before
// the swap back, one of the two writes is lost.

#include "file_io.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t process_umask = 022;
uid_t process_uid = 0;
gid_t process_gid = 0;

// The message file read last, between its read and its rewrite.
struct HeldFile {
    int fd = -1;         // read-only
    std::string path;    // as given to read_and_hold
    struct stat status;  // the file as it was read
    bool leased = false;
};
HeldFile held;

// The directory whose replaced names are not yet synced, if any.
std::string unsynced_directory;
bool has_unsynced_directory = false;

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The same file, not written, truncated or changed in its attributes.
bool same_state(const struct stat& a, const struct stat& b)
{
    return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec
           && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec
           && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The same file with the same content, as far as its size and time of last
// write tell. Moving a file under another name changes its ctime, so this is
// the test for a file that the daemon has just swapped out.
bool same_content(const struct stat& a, const struct stat& b)
{
    return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec
           && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A broken lease reads back as F_UNLCK: another program waits to write.
bool lease_broken(int fd)
{
    return ::fcntl(fd, F_GETLEASE) != F_RDLCK;
}

bool write_all(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The directory part of `path`, with its slash, or "" for a bare name.
std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void sync_directory(const std::string& directory)
{
    const int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

void note_replaced_name(const std::string& directory)
{
    if (has_unsynced_directory && unsynced_directory != directory)
        sync_directory(unsynced_directory);
    unsynced_directory = directory;
    has_unsynced_directory = true;
}

// Creates a new temporary file in `directory` with `mode` and returns its
// descriptor, or -1. The name starts with a dot and doesn't end in ".MSG",
// so one left behind by a killed run is never taken for a message.
int create_temporary(const std::string& directory, mode_t mode, std::string& name)
{
    static std::uint64_t state = static_cast<std::uint64_t>(::getpid()) << 32
                                 ^ static_cast<std::uint64_t>(std::time(nullptr));
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        std::uint64_t bits = state >> 16;
        name = directory + ".rewrite-";
        for (int i = 0; i < 6; ++i, bits /= 62)
            name += letters[bits % 62];
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Swaps the names `a` and `b`: 0, or the errno of the failure.
int exchange_names(const char* a, const char* b)
{
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

}  // namespace

void prepare_file_io()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    std::signal(SIGXFSZ, SIG_IGN);  // a write over the limit fails with EFBIG
    std::signal(SIGIO, SIG_IGN);    // a lease break is seen with F_GETLEASE
    process_umask = ::umask(0);
    ::umask(process_umask);
    process_uid = ::geteuid();
    process_gid = ::getegid();
}

std::FILE* open_regular_file(const char* path, LinkRule links)
{
    // O_NONBLOCK keeps a fifo from holding the open up; a regular file
    // ignores it.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (links == LinkRule::refuse)
        flags |= O_NOFOLLOW;
    const int fd = ::open(path, flags);
    if (fd < 0)
        return nullptr;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file)
        ::close(fd);
    return file;
}

FileHandle open_for_reading(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return no_file;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return no_file;
    }
    return fd;
}

std::int64_t read_some(FileHandle file, void* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(file), buffer, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

namespace {

void fill_stamp(const struct stat& status, FileStamp& stamp)
{
    stamp.volume = static_cast<std::uint64_t>(status.st_dev);
    stamp.id = static_cast<std::uint64_t>(status.st_ino);
    stamp.size = static_cast<std::uint64_t>(status.st_size);
    stamp.modified = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
    stamp.changed = status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec;
}

}  // namespace

bool stamp_of(FileHandle file, FileStamp& stamp)
{
    struct stat status;
    if (::fstat(static_cast<int>(file), &status) != 0)
        return false;
    fill_stamp(status, stamp);
    return true;
}

bool stamp_of_path(const char* path, FileStamp& stamp)
{
    struct stat status;
    if (::stat(path, &status) != 0)
        return false;
    fill_stamp(status, stamp);
    return true;
}

void close_file(FileHandle file)
{
    ::close(static_cast<int>(file));
}

HoldOutcome read_and_hold(const char* path, void* buffer, std::size_t size, std::size_t& got)
{
    release_held_file();
    prepare_file_io();
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? HoldOutcome::not_a_file : HoldOutcome::cannot_open;
    struct stat before;
    if (::fstat(fd, &before) != 0) {
        ::close(fd);
        return HoldOutcome::cannot_open;
    }
    if (!S_ISREG(before.st_mode)) {
        ::close(fd);
        return HoldOutcome::not_a_file;
    }
    bool leased = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (!leased && errno == EAGAIN) {
        ::close(fd);
        return HoldOutcome::being_written;
    }

    // One request for the whole buffer; a read error ends it like the end
    // of the file, and so does reaching the length the file had.
    got = 0;
    const std::size_t expected = static_cast<std::size_t>(before.st_size);
    while (got < size && (got < expected || !leased)) {
        const ssize_t n = ::read(fd, static_cast<char*>(buffer) + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }

    // Without a lease, a file that changed while it was read is one that
    // another program is writing right now.
    struct stat after;
    if (!leased && (::fstat(fd, &after) != 0 || !same_state(before, after))) {
        ::close(fd);
        return HoldOutcome::being_written;
    }
    held.fd = fd;
    held.path = path;
    held.status = before;
    held.leased = leased;
    return HoldOutcome::held;
}

void release_held_file()
{
    if (held.fd < 0)
        return;
    ::close(held.fd);  // lets go of the lease too
    held.fd = -1;
    held.leased = false;
}

namespace {

// A new content on its way into a file: written into a temporary file
// beside it, then synced, then swapped in under the file's name.
struct Replacement {
    std::string path;
    std::string directory;
    std::string temporary;
    int temporary_fd = -1;  // written, not yet synced
    bool exists = false;    // a file under `path` is being replaced
    struct stat old_status {};
    int guard_fd = -1;  // the held message, read-only, leased where `leased`
    bool leased = false;
};

// The daemon's rewrites that wait for their sync, in the order they came.
std::vector<Replacement> queued;

// The file at r.path may be replaced: a regular file this process may
// write, or none at all. With `guard`, also the very file that was read,
// unchanged, its lease not broken.
bool check_replaceable(Replacement& r, const HeldFile* guard)
{
    r.exists = ::lstat(r.path.c_str(), &r.old_status) == 0;
    if (!r.exists && errno != ENOENT)
        return false;
    if (guard) {
        // Removed, replaced, written or about to be written since the read.
        if (!r.exists || !same_state(r.old_status, guard->status)
            || (guard->leased && lease_broken(guard->fd)))
            return false;
    }
    if (!r.exists)
        return true;
    if (!S_ISREG(r.old_status.st_mode))  // symbolic links included
        return false;
    if ((r.old_status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return false;  // read-only as on DOS, for root too
    // The swap needs only the directory's permission: make sure this
    // process may write the file itself, as an in-place rewrite would. (An
    // open for writing would break the daemon's own lease.) Root and an
    // owner with the write bit may.
    const bool may_write =
        process_uid == 0
        || (r.old_status.st_uid == process_uid && (r.old_status.st_mode & S_IWUSR));
    return may_write || ::faccessat(AT_FDCWD, r.path.c_str(), W_OK, AT_EACCESS) == 0;
}

void remove_temporary(Replacement& r)
{
    if (r.temporary_fd >= 0)
        ::close(r.temporary_fd);
    r.temporary_fd = -1;
    if (!r.temporary.empty())
        ::unlink(r.temporary.c_str());
    r.temporary.clear();
}

// Writes the new content into a fresh temporary file beside r.path, with
// the old file's mode and, where the process may set it, its owner.
bool write_temporary(Replacement& r, const void* data, std::size_t size)
{
    const mode_t mode = r.exists ? r.old_status.st_mode & 07777 : 0666 & ~process_umask;
    r.directory = directory_of(r.path);
    r.temporary_fd = create_temporary(r.directory, mode, r.temporary);
    if (r.temporary_fd < 0) {
        r.temporary.clear();
        return false;
    }
    if (r.exists && (r.old_status.st_uid != process_uid || r.old_status.st_gid != process_gid)) {
        if (::fchown(r.temporary_fd, r.old_status.st_uid, r.old_status.st_gid) != 0)
            (void)::fchown(r.temporary_fd, static_cast<uid_t>(-1), r.old_status.st_gid);
    }
    const bool written = ((mode & process_umask) == 0 || ::fchmod(r.temporary_fd, mode) == 0)
                         && write_all(r.temporary_fd, static_cast<const char*>(data), size);
    if (!written)
        remove_temporary(r);
    return written;
}

bool sync_temporary(Replacement& r)
{
    const bool synced = ::fdatasync(r.temporary_fd) == 0;
    const bool closed = ::close(r.temporary_fd) == 0;
    r.temporary_fd = -1;
    if (synced && closed)
        return true;
    remove_temporary(r);
    return false;
}

bool guard_broken(const Replacement& r)
{
    return r.guard_fd >= 0 && r.leased && lease_broken(r.guard_fd);
}

// Puts the synced temporary file in the place of r.path, with the checks
// of the protocol above. On false, r.path holds what it held, or what
// another program put there, and the temporary file is gone.
bool swap_in(Replacement& r)
{
    const auto give_up = [&] {
        remove_temporary(r);
        return false;
    };
    if (!r.exists) {
        // Never over a file that another program created meanwhile.
        if (::renameat2(AT_FDCWD, r.temporary.c_str(), AT_FDCWD, r.path.c_str(), RENAME_NOREPLACE)
            != 0)
            return give_up();
        r.temporary.clear();
    } else {
        const int swapped = exchange_names(r.temporary.c_str(), r.path.c_str());
        if (swapped == 0) {
            // The temporary name now holds what had the file's name.
            struct stat displaced;
            const bool intact = ::lstat(r.temporary.c_str(), &displaced) == 0
                                && same_content(displaced, r.old_status) && !guard_broken(r);
            if (!intact) {
                exchange_names(r.temporary.c_str(), r.path.c_str());
                return give_up();
            }
            remove_temporary(r);  // the old content
        } else if (swapped == EINVAL || swapped == ENOSYS) {
            // A file system that can't swap: replace the name, checked just
            // before.
            struct stat now;
            if (::lstat(r.path.c_str(), &now) != 0 || !same_state(now, r.old_status)
                || guard_broken(r) || ::rename(r.temporary.c_str(), r.path.c_str()) != 0)
                return give_up();
            r.temporary.clear();
        } else {
            return give_up();  // removed meanwhile, or no permission
        }
    }
    note_replaced_name(r.directory);
    return true;
}

}  // namespace

bool replace_file_content(const char* path, const void* data, std::size_t size)
{
    prepare_file_io();
    Replacement r;
    r.path = path;
    const bool guarded = held.fd >= 0 && held.path == path;
    if (!check_replaceable(r, guarded ? &held : nullptr))
        return false;
    if (guarded) {
        r.guard_fd = held.fd;  // still the hold's to close
        r.leased = held.leased;
    }
    const bool stored = write_temporary(r, data, size) && sync_temporary(r) && swap_in(r);
    if (stored && guarded)
        release_held_file();  // what it guarded is gone
    return stored;
}

unsigned queue_replacement(const char* path, const void* data, std::size_t size)
{
    prepare_file_io();
    if (held.fd < 0 && !queued.empty() && queued.back().path == path) {
        // The message queued last, rewritten again: the newer content takes
        // the place of the queued one.
        Replacement& last = queued.back();
        Replacement newer;
        newer.path = last.path;
        newer.exists = last.exists;
        newer.old_status = last.old_status;
        if (!write_temporary(newer, data, size))
            return 0;
        remove_temporary(last);
        last.temporary = newer.temporary;
        last.temporary_fd = newer.temporary_fd;
        return static_cast<unsigned>(queued.size());
    }

    Replacement r;
    r.path = path;
    const bool guarded = held.fd >= 0 && held.path == path;
    if (!check_replaceable(r, guarded ? &held : nullptr) || !write_temporary(r, data, size))
        return 0;
    if (guarded) {
        // The queue holds the message from now on, lease and all.
        r.guard_fd = held.fd;
        r.leased = held.leased;
        held.fd = -1;
        held.leased = false;
    }
    queued.push_back(std::move(r));
    return static_cast<unsigned>(queued.size());
}

void finish_queued_replacements(const std::function<void(unsigned, bool)>& outcome)
{
    // Every temporary file is synced first, one after the other: the first
    // sync commits the file system's journal for all of them, so the others
    // cost little. Only then does any of them take a message's name.
    std::vector<char> synced(queued.size());
    for (std::size_t i = 0; i < queued.size(); ++i)
        synced[i] = sync_temporary(queued[i]);
    for (std::size_t i = 0; i < queued.size(); ++i) {
        Replacement& r = queued[i];
        const bool stored = synced[i] && swap_in(r);
        if (r.guard_fd >= 0)
            ::close(r.guard_fd);  // lets a program waiting to write it go on
        outcome(static_cast<unsigned>(i + 1), stored);
    }
    queued.clear();
}

void finish_rewrites()
{
    if (!has_unsynced_directory)
        return;
    sync_directory(unsynced_directory);
    has_unsynced_directory = false;
}
