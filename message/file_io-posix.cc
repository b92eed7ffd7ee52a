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
// Leases need the file's owner or CAP_LEASE, and a file system that has
// them. Without one, the daemon compares the file's identity, size and
// times before and after its read, before the swap and on what it swapped
// out; that sees any change that the file system's timestamps show, but not
// a program that holds the file open for writing and writes later.
//
// The temporary file is synced before the swap, so after a crash the name
// holds the old content or the new one, whole. The directory is synced once,
// at the end of the pass (finish_rewrites).

#include "file_io.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t process_umask = 022;
uid_t process_uid = 0;
gid_t process_gid = 0;

// The message file read last, between its read and its rewrites.
struct HeldFile {
    int fd = -1;         // read-only
    std::string path;    // as given to read_and_hold
    struct stat status;  // the file as it was read, or as the daemon wrote it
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

bool replace_file_content(const char* path, const void* data, std::size_t size)
{
    prepare_file_io();
    const bool guarded = held.fd >= 0 && held.path == path;

    struct stat old_status;
    const bool exists = ::lstat(path, &old_status) == 0;
    if (!exists && errno != ENOENT)
        return false;
    if (guarded) {
        // Removed, replaced, written or about to be written since the read.
        if (!exists || !same_state(old_status, held.status)
            || (held.leased && lease_broken(held.fd)))
            return false;
    }
    mode_t mode = 0666 & ~process_umask;
    if (exists) {
        if (!S_ISREG(old_status.st_mode))  // symbolic links included
            return false;
        if ((old_status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return false;  // read-only as on DOS, for root too
        // The swap needs only the directory's permission: make sure this
        // process may write the file itself, as an in-place rewrite would.
        // (An open for writing would break the daemon's own lease.) Root
        // and an owner with the write bit may.
        const bool may_write =
            process_uid == 0
            || (old_status.st_uid == process_uid && (old_status.st_mode & S_IWUSR));
        if (!may_write && ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
            return false;
        mode = old_status.st_mode & 07777;
    }

    const std::string directory = directory_of(path);
    std::string temporary;
    const int fd = create_temporary(directory, mode, temporary);
    if (fd < 0)
        return false;
    bool stored = true;
    if (exists && (old_status.st_uid != process_uid || old_status.st_gid != process_gid)) {
        if (::fchown(fd, old_status.st_uid, old_status.st_gid) != 0)
            (void)::fchown(fd, static_cast<uid_t>(-1), old_status.st_gid);
    }
    if ((mode & process_umask) != 0)
        stored = ::fchmod(fd, mode) == 0;
    stored = stored && write_all(fd, static_cast<const char*>(data), size) && ::fdatasync(fd) == 0;
    if (::close(fd) != 0)
        stored = false;

    // The new content is held from here on in the old one's place: opened
    // read-only and leased before it gets the name, so no write can slip in.
    int new_fd = -1;
    struct stat new_status;
    bool new_leased = false;
    if (stored && guarded) {
        new_fd = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        stored = new_fd >= 0;
        if (stored && held.leased)
            new_leased = ::fcntl(new_fd, F_SETLEASE, F_RDLCK) == 0;
    }
    const auto give_up = [&] {
        if (new_fd >= 0)
            ::close(new_fd);
        ::unlink(temporary.c_str());
        return false;
    };
    if (!stored)
        return give_up();

    if (!exists) {
        // Never over a file that another program created meanwhile.
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0)
            return give_up();
    } else {
        const int swapped = exchange_names(temporary.c_str(), path);
        if (swapped == 0) {
            // The temporary name now holds what had the message's name.
            struct stat displaced;
            const bool intact = ::lstat(temporary.c_str(), &displaced) == 0
                                && same_content(displaced, old_status)
                                && !(guarded && held.leased && lease_broken(held.fd));
            if (!intact) {
                exchange_names(temporary.c_str(), path);
                return give_up();
            }
        } else if (swapped == EINVAL || swapped == ENOSYS) {
            // A file system that can't swap: replace the name, checked just
            // before.
            struct stat now;
            if (::lstat(path, &now) != 0 || !same_state(now, old_status)
                || (guarded && held.leased && lease_broken(held.fd))
                || ::rename(temporary.c_str(), path) != 0)
                return give_up();
            temporary.clear();
        } else {
            return give_up();  // removed meanwhile, or no permission
        }
        if (!temporary.empty())
            ::unlink(temporary.c_str());  // the old content
    }
    note_replaced_name(directory);

    if (guarded) {
        // Taken after the swap, which changed the file's ctime.
        if (::fstat(new_fd, &new_status) != 0)
            new_status = {};
        release_held_file();
        held.fd = new_fd;
        held.path = path;
        held.status = new_status;
        held.leased = new_leased;
    }
    return true;
}

void finish_rewrites()
{
    if (!has_unsynced_directory)
        return;
    sync_directory(unsynced_directory);
    has_unsynced_directory = false;
}
