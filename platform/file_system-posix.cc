// The file system on POSIX systems (Linux first of all): the primitives
// only. What they are for, and the order in which the daemon uses them to
// share the message area with the other programs of the BBS, is written at
// the top of area/message_area.cc.
//
// - A held message is opened read-only with a read lease (F_SETLEASE). The
//   kernel refuses the lease while any process has the file open for
//   writing (busy), and breaks it when one opens it for writing later: that
//   open waits until the daemon lets go, and F_GETLEASE then reads F_UNLCK
//   (write_wanted). The notice comes as SIGIO, which is ignored. A lease
//   needs the file's owner or CAP_LEASE and a file system that has them;
//   without one the file is held unguarded. The kernel sees only the
//   writers that go through it, so the hold counts as guarded only on the
//   local file systems listed at guarding_file_systems; on FUSE, NFS, SMB,
//   9p, virtiofs, overlay, a cluster file system or one not known here, a
//   program on the far side (the backing directory, the server, the host)
//   writes without breaking the lease, and the hold is unguarded. The file
//   system's type is asked once a pass for the locked area's own files,
//   whose file system the open lock file keeps in place, where it guards;
//   else for each file held.
// - No file becomes the daemon's terminal (O_NOCTTY on every open), and no
//   device or fifo that stands under a name is opened, even one swapped in
//   at any moment: the name is opened as a place only (O_PATH), which
//   opens nothing, that is looked at, and only a regular file is then
//   opened through /proc/self/fd, as the very file looked at. Without
//   /proc the name is looked at, then opened, and the open file must be
//   the one looked at. A message of a locked area on a file system that
//   guards (below), whose names no user but the daemon's own and root can
//   make, is opened directly, links refused and without waiting, then
//   looked at: only they could have put a device or a fifo under its name,
//   which is let go at once.
// - A file read again and again (the user file, at each look-up) stays
//   open between the reads where every write to it goes through this
//   kernel (the file systems that guard, below), whose copy of its pages
//   every descriptor reads: each time its name is looked at, and while it
//   still leads to that file, the file is read again from its first byte
//   through the same descriptor; else it is opened anew. Elsewhere only an
//   open asks the far side, and it is opened for each read.
// - Names are swapped in one step with renameat2(RENAME_EXCHANGE), and a
//   new name is taken with RENAME_NOREPLACE (or link and unlink where the
//   file system lacks it), so a name never points at nothing.
// - A rewrite's new file gets the old one's owner, group, mode, access ACL
//   and every extended attribute this process may read and set, before its
//   first byte: it is made with no permission at all, so nobody can open it
//   meanwhile; an ACL it inherits from the directory's default goes first.
//   An attribute that doesn't fit or fails to be written fails the rewrite.
//   A message without any extended attribute, of the daemon's own user and
//   of the group that a new file of the locked area gets, is made with its
//   mode at once where the area has no default ACL (asked once a pass):
//   nobody can open it then who couldn't open the message, and nothing is
//   inherited to be removed. (A default ACL that the area's owner gives it
//   during a pass reaches that pass's later rewrites of such messages.)
// - A new file's data goes to the disk with sync_file_range (started for
//   every file of a group first), then with the group's fdatasyncs in one
//   io_uring submission at the first wait, each answered for its own file
//   (group_flush-posix.cc); where io_uring is refused or absent, or the
//   ring is full, with one fdatasync after the other. The directory's names
//   go with fsync of the directory.
// - The area is locked with flock on the lock file, created 0600 (and given
//   to the area's owner when root makes it), so no program that may only
//   read the area can open it, let alone hold it. Only a regular file with
//   one name is used, and a link is never followed: the daemon's user's own
//   (for root, the area's owner's too), or another user's that a killed run
//   left: root takes that over once nobody holds it (given to the area's
//   owner, 0600), and the area's owner, who may not open it, removes it and
//   makes its own. The kernel lets go when the process ends. The daemon
//   removes the file while it still holds the lock, so a daemon that got the
//   lock checks that the name still leads to its file, and tries again if
//   not; and since a user who may write the area may remove or replace the
//   name, the daemon asks again before each swap (still_locked).

#include "file_system.h"
#include "group_flush-posix.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The file that open_to_read_again keeps open between calls, closed when
// it goes: its descriptor (-1 for none), the name and rule it was opened
// by, which file it is, and whether a caller has it now.
struct KeptFile {
    KeptFile() = default;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;
    ~KeptFile() { let_go(); }

    // Closes it, unless a caller has it.
    void let_go()
    {
        if (fd >= 0 && !lent) {
            ::close(fd);
            fd = -1;
        }
    }

    int fd = -1;
    std::string path;
    LinkRule links = LinkRule::follow;
    dev_t device = 0;
    ino_t inode = 0;
    bool lent = false;
};

class PosixFile final : public OpenedFile {
public:
    explicit PosixFile(int descriptor)
        : fd(descriptor)
    {
    }
    ~PosixFile() override
    {
        sync = {};  // a sync still queued is waited for before the close
        if (kept)
            kept->lent = false;
        else
            ::close(fd);
    }
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    const int fd;
    KeptFile* kept = nullptr;  // whose descriptor this is, which stays open
    struct stat status {};     // as opened, for a new file made like it
    std::uint64_t offset = 0;  // where the next read begins
    std::size_t length = 0;    // of a file this process made and wrote
    QueuedSync sync;           // its data sync, started and not yet waited for
};

PosixFile& posix(OpenedFile& file)
{
    return static_cast<PosixFile&>(file);
}

int descriptor(OpenedFile& file)
{
    return posix(file).fd;
}

Fault fault_of(int error)
{
    switch (error) {
    case 0:
        return Fault::none;
    case ENOENT:
    case ENOTDIR:
        return Fault::missing;
    case EEXIST:
        return Fault::exists;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
        return Fault::refused;
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return Fault::exhausted;
    case ELOOP:
    case EISDIR:
        return Fault::not_a_file;
    case EWOULDBLOCK:
        return Fault::busy;
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
        return Fault::unsupported;
    default:
        return Fault::failed;
    }
}

std::int64_t nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileStamp stamp_from(const struct stat& status)
{
    FileStamp stamp;
    stamp.volume = static_cast<std::uint64_t>(status.st_dev);
    stamp.id = static_cast<std::uint64_t>(status.st_ino);
    stamp.size = static_cast<std::uint64_t>(status.st_size);
    stamp.modified = nanoseconds(status.st_mtim);
    stamp.changed = nanoseconds(status.st_ctim);
    stamp.kind = S_ISREG(status.st_mode)   ? FileKind::regular
                 : S_ISLNK(status.st_mode) ? FileKind::link
                                           : FileKind::other;
    stamp.read_only = (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    stamp.permissions = static_cast<std::uint32_t>(status.st_mode & 07777);
    stamp.owner = static_cast<std::uint32_t>(status.st_uid);
    stamp.group = static_cast<std::uint32_t>(status.st_gid);
    return stamp;
}

FileStamp stamp_from(const struct statx& status)
{
    FileStamp stamp;
    stamp.volume = static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor));
    stamp.id = status.stx_ino;
    stamp.size = status.stx_size;
    stamp.modified =
        static_cast<std::int64_t>(status.stx_mtime.tv_sec) * 1000000000 + status.stx_mtime.tv_nsec;
    stamp.changed =
        static_cast<std::int64_t>(status.stx_ctime.tv_sec) * 1000000000 + status.stx_ctime.tv_nsec;
    const mode_t mode = status.stx_mode;
    stamp.kind = S_ISREG(mode)   ? FileKind::regular
                 : S_ISLNK(mode) ? FileKind::link
                                 : FileKind::other;
    stamp.read_only = (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    stamp.permissions = static_cast<std::uint32_t>(mode & 07777);
    stamp.owner = status.stx_uid;
    stamp.group = status.stx_gid;
    return stamp;
}

// The stamps of `path` (relative to `directory`; the open file itself for
// "" with AT_EMPTY_PATH) asked of the file system afresh: FUSE and the
// network file systems then ask the far side instead of answering from
// the attributes they keep for a while.
Fault stamp_afresh_at(int directory, const char* path, int flags, FileStamp& stamp)
{
    struct statx status {};
    if (::statx(directory, path, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &status) != 0)
        return fault_of(errno);
    stamp = stamp_from(status);
    return Fault::none;
}

// What is known of the message area while this process holds its lock
// (lock_directory), and the area is the current directory. The lock file
// is open on the area's file system all the while, which keeps that file
// system mounted: no other file system can have its device number until
// the lock goes, so what one file of the area tells of its file system
// holds for every file with that number.
struct LockedArea {
    const void* lock = nullptr;  // the lock file; null while no area is locked
    dev_t device = 0;
    // No user but this process's and root may make, remove or rename a
    // name in the area (its owner is one of the two, and neither its group
    // nor others may write it, nor any user its ACL names, whose rights
    // the group's bits bound, on a file system that guards): only they
    // could put a device or a fifo under a message's name.
    bool names_ours_alone = false;
    // The group that a file made in the area gets: the area's where it has
    // the set-group-ID bit, else this process's.
    gid_t group_of_new_files = 0;
    // A lease on the area's files sees every writer: asked when the lock
    // is taken, and kept only when it does (a FUSE, network or unknown
    // file system is asked for each file held, as without the lock).
    bool leases_guard = false;
    // Whether the area has a default ACL, which a file made in it inherits:
    // asked at the first rewrite that could do without one.
    std::optional<bool> has_default_acl;
};

// Whether /proc/self/fd is there to open a file found by O_PATH: not where
// /proc is not mounted (a chroot, a container without it). Asked at the
// first open and remembered.
bool reopen_by_descriptor = true;

// Looks at the open file `fd`, a place or the file itself: its status, and
// not_a_file unless it is a regular file.
Fault look_at(int fd, struct stat& status)
{
    if (::fstat(fd, &status) != 0)
        return fault_of(errno);
    return S_ISREG(status.st_mode) ? Fault::none : Fault::not_a_file;
}

// Opens `path` with `flags` (O_NOCTTY and O_CLOEXEC added) if it is a
// regular file, and nothing else, setting `fd` and, from the file that was
// looked at, `status` (set too when only the open failed, for the owner's
// name). The name is first opened as a place only (O_PATH, a link followed
// or not as `links` says), which opens nothing: no device's open routine
// runs, no fifo waits, and no terminal can become the daemon's. That
// descriptor is looked at, and only a regular file is then opened for real
// through /proc/self/fd, which leads to that very file whatever has become
// of its name since. Where /proc is not mounted, the name is looked at and
// then opened, and the open file must be the one looked at: a device
// swapped in between the two could then be opened (O_NOCTTY keeps even a
// terminal from becoming the daemon's), and is let go at once.
Fault open_if_regular(const char* path, int flags, LinkRule links, int& fd, struct stat& status)
{
    fd = -1;
    const bool follow = links == LinkRule::follow;
    flags |= O_NOCTTY | O_CLOEXEC;
    if (reopen_by_descriptor) {
        const int place = ::open(path, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
        if (place < 0)
            return fault_of(errno);
        Fault fault = look_at(place, status);
        if (fault == Fault::none) {
            char by_descriptor[40];
            std::snprintf(by_descriptor, sizeof by_descriptor, "/proc/self/fd/%d", place);
            fd = ::open(by_descriptor, flags);
            if (fd < 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
                reopen_by_descriptor = false;
            else if (fd < 0)
                fault = fault_of(errno);
        }
        ::close(place);
        if (fault != Fault::none || fd >= 0)
            return fault;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        if ((follow ? ::stat(path, &status) : ::lstat(path, &status)) != 0)
            return fault_of(errno);
        if (!S_ISREG(status.st_mode))
            return Fault::not_a_file;
        fd = ::open(path, flags | (follow ? 0 : O_NOFOLLOW));
        if (fd < 0)
            return fault_of(errno);
        struct stat opened;
        const Fault fault = look_at(fd, opened);
        if (fault == Fault::none && opened.st_dev == status.st_dev
            && opened.st_ino == status.st_ino) {
            status = opened;
            return Fault::none;
        }
        ::close(fd);
        fd = -1;
        if (fault != Fault::none)
            return fault;
        // Another file was put in the place of the one looked at: the name
        // is looked at again.
    }
    return Fault::failed;  // the name never stood still
}

// Opens a file of the locked area whose names only this process's user and
// root can make, links refused, if it is a regular file: the name is
// opened, then looked at. Nobody else can put a device or a fifo under it,
// and what one of those two put there is opened without waiting and
// without becoming the daemon's terminal, and let go at once.
Fault open_own_name(const char* path, int flags, int& fd, struct stat& status)
{
    fd = ::open(path, flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fault_of(errno);
    const Fault fault = look_at(fd, status);
    if (fault != Fault::none) {
        ::close(fd);
        fd = -1;
    }
    return fault;
}

// Whether `path` is a name in the locked area, the current directory.
bool in_locked_area(const LockedArea& area, const std::string& path)
{
    return area.lock && path.find('/') == std::string::npos;
}

// Whether it is one that no user but this process's and root can make.
bool own_name(const LockedArea& area, const std::string& path)
{
    return in_locked_area(area, path) && area.names_ours_alone;
}

// The same, for a file to be read or held.
FileSystem::Opened open_regular(const LockedArea& area, const std::string& path, int flags,
                                LinkRule links)
{
    FileSystem::Opened opened;
    int fd = -1;
    struct stat status {};
    opened.fault = links == LinkRule::refuse && own_name(area, path)
                       ? open_own_name(path.c_str(), flags, fd, status)
                       : open_if_regular(path.c_str(), flags, links, fd, status);
    if (opened.fault != Fault::none)
        return opened;
    auto file = std::make_unique<PosixFile>(fd);
    file->status = status;
    opened.stamp = stamp_from(status);
    opened.file = std::move(file);
    return opened;
}

// The file systems on which every write to a file goes through this
// kernel, which breaks a lease for each. All are disks or memory that
// only this machine has mounted while it runs: ext2, ext3 and ext4 (one
// number for the three), xfs, btrfs, f2fs, jfs, reiserfs, nilfs2, bcachefs
// and ZFS on a disk; FAT and exFAT, as on a removable disk or a partition
// shared with DOS or Windows, which reach it only when it is mounted
// there; tmpfs and ramfs, which are this kernel's memory. Left out, and
// so unguarded: FUSE (sshfs, NTFS-3G, bindfs, virtiofs), NFS, SMB and
// CIFS, 9p, Ceph, and the cluster file systems (GFS2, OCFS2), whose
// writers may be other machines or a program outside the mount; overlay,
// which leases its own file while a program may write the layer under it
// directly (as the host writes a container's files); and any file system
// not known here.
constexpr std::uint32_t guarding_file_systems[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
    0x3153464A,  // jfs
    0x52654973,  // reiserfs
    0x3434,      // nilfs2
    0xCA451A4E,  // bcachefs
    0x2FC12FC1,  // ZFS
    0x4D44,      // FAT (msdos, vfat)
    0x2011BAB0,  // exFAT
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
};

// Whether a lease on this open file sees every program that may write it.
bool lease_sees_every_writer(int fd)
{
    struct statfs volume;
    if (::fstatfs(fd, &volume) != 0)
        return false;
    const auto type = static_cast<std::uint32_t>(volume.f_type);
    for (const std::uint32_t guarding : guarding_file_systems) {
        if (type == guarding)
            return true;
    }
    return false;
}

// The same for the open file `fd` on the device `device`: asked of its file
// system once for the files of the locked area, where it guards.
bool leases_guard(LockedArea& area, int fd, dev_t device)
{
    const bool in_area = area.lock && device == area.device;
    if (in_area && area.leases_guard)
        return true;
    const bool guards = lease_sees_every_writer(fd);
    if (in_area)
        area.leases_guard = guards;
    return guards;
}

// The names of the extended attributes of an open file (the access ACL is
// one, system.posix_acl_access), as many as this process may see: none
// where the file system has none. False when they can't be listed.
bool attribute_names(int fd, std::vector<std::string>& names)
{
    names.clear();
    for (int attempt = 0; attempt < 10; ++attempt) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP;
        std::string list(static_cast<std::size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE)
            continue;  // one was added meanwhile
        if (got < 0)
            return false;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const std::size_t end = list.find('\0', at);
            if (end == std::string::npos)
                break;
            names.push_back(list.substr(at, end - at));
            at = end + 1;
        }
        return true;
    }
    return false;
}

// The value of an open file's extended attribute, false when it can't be
// read.
bool attribute_value(int fd, const std::string& name, std::string& value)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0)
            return false;
        value.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

constexpr const char* access_acl = "system.posix_acl_access";
constexpr const char* default_acl = "system.posix_acl_default";

// Whether a failure to read or set an extended attribute is the system's
// refusal of that one attribute (a trusted.* of root's, a security.* that
// the security module keeps, a name space the file system lacks), which is
// left to the system.
bool not_this_ones_to_copy(int error)
{
    return error == EPERM || error == EACCES || error == ENOTSUP || error == ENODATA;
}

// Gives the new file `to` the extended attributes of `from` that this
// process may read and set, every one of them or the fault says why. What
// `to` inherited from the directory's default ACL goes first (or the
// message's own access ACL takes its place first), so that it takes none of
// the room the others need: on ext4 a file's attributes share the inode's
// spare bytes and one block. The access ACL must come over, else the new
// file would grant others than the old did; any other attribute that the
// system refuses to let this process read or set is left to the system,
// but one that fails for want of room (ENOSPC, E2BIG, ERANGE, a quota) or
// for an I/O error fails the rewrite, so that no attribute is dropped.
// `names` are those of `from`'s attributes, as attribute_names lists them.
Fault copy_attributes(int from, std::vector<std::string>& names, int to)
{
    const auto acl = std::find(names.begin(), names.end(), access_acl);
    if (acl != names.end())
        std::rotate(names.begin(), acl, acl + 1);
    else if (::fremovexattr(to, access_acl) != 0 && errno != ENODATA && errno != ENOTSUP)
        return fault_of(errno);
    for (const std::string& name : names) {
        const bool is_acl = name == access_acl;
        std::string value;
        if (!attribute_value(from, name, value)) {
            if (is_acl || !not_this_ones_to_copy(errno))
                return fault_of(errno);
            continue;
        }
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0
            && (is_acl || !not_this_ones_to_copy(errno)))
            return fault_of(errno);
    }
    return Fault::none;
}

// The lock file, held: removed by its name while still locked, then
// closed, which lets go of the lock; never removed once its name leads to
// another file.
class LockFile final : public OpenedFile {
public:
    explicit LockFile(int descriptor)
        : fd(descriptor)
    {
    }
    ~LockFile() override
    {
        if (held && names_this_file())
            ::unlink(lock_file_name);
        if (area && area->lock == this)
            *area = {};
        ::close(fd);
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Whether the lock file's name leads to this file: one lstat, once the
    // file's own identity is known.
    bool names_this_file()
    {
        if (!known_) {
            struct stat open_file;
            if (::fstat(fd, &open_file) != 0)
                return false;
            device_ = open_file.st_dev;
            inode_ = open_file.st_ino;
            known_ = true;
        }
        struct stat named;
        return ::lstat(lock_file_name, &named) == 0 && named.st_dev == device_
               && named.st_ino == inode_;
    }

    // The device of the file, once names_this_file has been asked.
    dev_t device() const { return device_; }

    const int fd;
    bool held = false;
    LockedArea* area = nullptr;  // what is known of the area it locks

private:
    bool known_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The name of the user `id`, or its number where it has none.
std::string user_name(uid_t id)
{
    std::string buffer(4096, '\0');
    passwd entry;
    passwd* found = nullptr;
    if (::getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(id);
}

class PosixFileSystem final : public FileSystem {
public:
    PosixFileSystem()
    {
        std::signal(SIGXFSZ, SIG_IGN);  // a write over the limit fails with EFBIG
        std::signal(SIGIO, SIG_IGN);    // a broken lease is seen with F_GETLEASE
        umask_ = ::umask(0);
        ::umask(umask_);
        // The process's user is asked once; a child of a fork (which may
        // change it, as the tests do) asks again.
        ::pthread_atfork(nullptr, nullptr, [] { ids_known_ = false; });
    }

    Opened open_to_read(const std::string& path, LinkRule links) override
    {
        // O_NONBLOCK keeps a fifo from holding the open up; a regular file
        // ignores it.
        return open_regular(locked_area_, path, O_RDONLY | O_NONBLOCK, links);
    }

    Opened open_to_read_again(const std::string& path, LinkRule links) override
    {
        KeptFile& kept = kept_file_;
        if (kept.fd >= 0 && !kept.lent) {
            // Its name looked at: the kept file is used while the name still
            // leads to it, and it is read afresh, from its first byte.
            struct stat status;
            const bool follow = links == LinkRule::follow;
            if (kept.path == path && kept.links == links
                && (follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) == 0
                && status.st_dev == kept.device && status.st_ino == kept.inode) {
                Opened opened;
                auto file = std::make_unique<PosixFile>(kept.fd);
                file->kept = &kept;
                kept.lent = true;
                file->status = status;
                opened.stamp = stamp_from(status);
                opened.file = std::move(file);
                return opened;
            }
            kept.let_go();
        }
        Opened opened = open_to_read(path, links);
        if (!opened.file || kept.fd >= 0)
            return opened;
        // Kept only where every write to it goes through this kernel, whose
        // copy of the file's pages a read through any descriptor gives: not
        // on a network or FUSE mount, where only an open asks the far side.
        PosixFile& file = posix(*opened.file);
        if (leases_guard(locked_area_, file.fd, file.status.st_dev)) {
            kept.fd = file.fd;
            kept.path = path;
            kept.links = links;
            kept.device = file.status.st_dev;
            kept.inode = file.status.st_ino;
            kept.lent = true;
            file.kept = &kept;
        }
        return opened;
    }

    Opened open_to_hold(const std::string& path) override
    {
        Opened opened = open_regular(locked_area_, path, O_RDONLY | O_NONBLOCK, LinkRule::refuse);
        if (!opened.file)
            return opened;
        const int fd = descriptor(*opened.file);
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            // Kept where it doesn't guard: it still keeps out a writer that
            // comes through this kernel.
            opened.guarded = leases_guard(locked_area_, fd, posix(*opened.file).status.st_dev);
        } else if (errno == EAGAIN) {
            opened.file.reset();
            opened.fault = Fault::busy;
        }
        return opened;
    }

    std::int64_t read(OpenedFile& file, void* buffer, std::size_t size) override
    {
        // At the file's own offset: a kept file, lent again, reads from its
        // first byte.
        PosixFile& open = posix(file);
        for (;;) {
            const ssize_t got = ::pread(open.fd, buffer, size, static_cast<off_t>(open.offset));
            if (got >= 0)
                open.offset += static_cast<std::uint64_t>(got);
            if (got >= 0 || errno != EINTR)
                return got;
        }
    }

    Fault stamp(OpenedFile& file, FileStamp& stamp) override
    {
        struct stat status;
        if (::fstat(descriptor(file), &status) != 0)
            return fault_of(errno);
        stamp = stamp_from(status);
        return Fault::none;
    }

    Fault stamp_of_name(const std::string& path, LinkRule links, FileStamp& stamp) override
    {
        struct stat status;
        const int result = links == LinkRule::follow ? ::stat(path.c_str(), &status)
                                                     : ::lstat(path.c_str(), &status);
        if (result != 0)
            return fault_of(errno);
        stamp = stamp_from(status);
        return Fault::none;
    }

    Fault stamp_afresh(OpenedFile& file, FileStamp& stamp) override
    {
        return stamp_afresh_at(descriptor(file), "", AT_EMPTY_PATH, stamp);
    }

    Fault stamp_of_name_afresh(const std::string& path, LinkRule links, FileStamp& stamp) override
    {
        return stamp_afresh_at(AT_FDCWD, path.c_str(),
                               links == LinkRule::follow ? 0 : AT_SYMLINK_NOFOLLOW, stamp);
    }

    bool write_wanted(OpenedFile& held) override
    {
        return ::fcntl(descriptor(held), F_GETLEASE) != F_RDLCK;
    }

    bool may_write(const std::string& path, const FileStamp& stamp) override
    {
        // Asked without opening the file for writing, which would break the
        // daemon's own lease. Root and an owner with the write bit may.
        const uid_t uid = user();
        return uid == 0 || (stamp.owner == uid && (stamp.permissions & S_IWUSR))
               || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
    }

    Opened create_file(const std::string& path, OpenedFile* like) override
    {
        Opened opened;
        const struct stat& model = like ? posix(*like).status : empty_status_;
        const mode_t mode = like ? model.st_mode & 07777 : 0666 & ~umask_;
        std::vector<std::string> attributes;
        if (like && !attribute_names(descriptor(*like), attributes)) {
            opened.fault = errno == ERANGE ? Fault::failed : fault_of(errno);
            return opened;
        }
        // A rewrite's file is made with no permission at all, unless the
        // message's rights give nobody more than the file gets when it is
        // made with them: a default ACL of the directory, or the daemon's
        // own owner or group for a moment, would otherwise let others open
        // it before it has the message's rights, and keep it open.
        const bool made_as_message = like && attributes.empty() && made_like(path, model);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                              like && !made_as_message ? 0 : mode);
        if (fd < 0) {
            opened.fault = fault_of(errno);
            return opened;
        }
        File file = std::make_unique<PosixFile>(fd);
        if (made_as_message) {
            // What the umask took, it gets back.
            if ((mode & umask_) != 0 && ::fchmod(fd, mode) != 0)
                opened.fault = fault_of(errno);
        } else if (like) {
            if (model.st_uid != user() || model.st_gid != group()) {
                // Where the owner can't be given away, the group still may
                // be.
                if (::fchown(fd, model.st_uid, model.st_gid) != 0)
                    (void)::fchown(fd, static_cast<uid_t>(-1), model.st_gid);
            }
            // After the owner, whose change clears the set-id bits and any
            // file capability; the mode last, which sets the ACL's owner,
            // mask and other entries to what the message's mode shows of
            // its own ACL.
            opened.fault = copy_attributes(descriptor(*like), attributes, fd);
            if (opened.fault == Fault::none && ::fchmod(fd, mode) != 0)
                opened.fault = fault_of(errno);
        } else if ((mode & umask_) != 0 && ::fchmod(fd, mode) != 0) {
            opened.fault = fault_of(errno);
        }
        if (opened.fault != Fault::none) {
            // Made here and never written: it goes, if the name still leads
            // to it.
            struct stat made;
            struct stat named {};
            if (::fstat(fd, &made) == 0 && ::lstat(path.c_str(), &named) == 0
                && made.st_dev == named.st_dev && made.st_ino == named.st_ino)
                ::unlink(path.c_str());
            return opened;
        }
        opened.file = std::move(file);
        return opened;
    }

    Fault write_whole(OpenedFile& file, const void* data, std::size_t size) override
    {
        const int fd = descriptor(file);
        const char* bytes = static_cast<const char*>(data);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t written =
                ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return fault_of(errno);
            }
            done += static_cast<std::size_t>(written);
        }
        // A file written before is cut to the new length.
        PosixFile& made = posix(file);
        if (made.length > size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
            return fault_of(errno);
        made.length = size;
        return Fault::none;
    }

    void start_writeback(OpenedFile& file) override
    {
        PosixFile& made = posix(file);
#ifdef SYNC_FILE_RANGE_WRITE
        (void)::sync_file_range(made.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        made.sync = QueuedSync::of(made.fd);
    }

    Fault wait_writeback(OpenedFile& file) override
    {
        PosixFile& made = posix(file);
        if (made.sync)
            return fault_of(made.sync.wait());
        return ::fdatasync(made.fd) == 0 ? Fault::none : fault_of(errno);
    }

    Fault exchange_names(const std::string& a, const std::string& b) override
    {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
            return Fault::none;
        return fault_of(errno);
    }

    Fault move_to_free_name(OpenedFile&, const std::string& from, const std::string& to) override
    {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return Fault::none;
        if (errno != EINVAL && errno != ENOSYS)
            return fault_of(errno);
        // A second name never replaces anything either; then the first goes.
        if (::link(from.c_str(), to.c_str()) != 0)
            return fault_of(errno);
        ::unlink(from.c_str());
        return Fault::none;
    }

    Fault replace_name(OpenedFile&, const std::string& from, const std::string& to, File&,
                       const FileStamp&) override
    {
        return ::rename(from.c_str(), to.c_str()) == 0 ? Fault::none : fault_of(errno);
    }

    Fault rename_over(const std::string& from, const std::string& to) override
    {
        return ::rename(from.c_str(), to.c_str()) == 0 ? Fault::none : fault_of(errno);
    }

    Fault remove(const std::string& path) override
    {
        return ::unlink(path.c_str()) == 0 ? Fault::none : fault_of(errno);
    }

    std::string directory_of(const std::string& path) override
    {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    }

    void sync_directory(const std::string& directory) override
    {
        const int fd = ::open(directory.empty() ? "." : directory.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return;
        ::fsync(fd);
        ::close(fd);
    }

    Fault list_directory(
        const std::function<void(std::string_view name, FileKind kind)>& each) override
    {
        const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return fault_of(errno);
        const std::unique_ptr<DIR, int (*)(DIR*)> directory(::fdopendir(fd), ::closedir);
        if (!directory) {
            const int error = errno;
            ::close(fd);
            return fault_of(error);
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(directory.get());
            if (!entry)
                return errno == 0 ? Fault::none : fault_of(errno);
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            each(name, kind_of(*entry));
        }
    }

    Fault lock_directory(File& lock, std::string& owner) override
    {
        // A daemon that ends just as this one opens the file removes its
        // name: the lock is then on a file that no other daemon will find.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const Fault fault = take_lock(lock, owner);
            if (fault != Fault::missing)
                return fault;
        }
        return Fault::failed;
    }

    bool still_locked(OpenedFile& lock) override
    {
        return static_cast<LockFile&>(lock).names_this_file();
    }

    std::int64_t wall_clock() override
    {
        return now(CLOCK_REALTIME);
    }
    std::int64_t steady_clock() override
    {
        return now(CLOCK_MONOTONIC);
    }

    void sleep(std::int64_t milliseconds) override
    {
        timespec pause{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000};
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }

    std::size_t open_file_limit() override
    {
        rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return 1024;
        return static_cast<std::size_t>(limit.rlim_cur);
    }

private:
    // Whether a new file `path` made with the mode of the message of
    // `model` has that message's rights, or fewer, from the start: it is
    // made in the locked area, which has no default ACL, with the message's
    // owner and group, and the mode has no set-ID or sticky bit, which the
    // system may drop. (The umask can only take bits away.)
    bool made_like(const std::string& path, const struct stat& model)
    {
        LockedArea& area = locked_area_;
        if (!in_locked_area(area, path) || model.st_uid != user()
            || model.st_gid != area.group_of_new_files || (model.st_mode & 07000) != 0)
            return false;
        if (!area.has_default_acl) {
            const bool none = ::getxattr(".", default_acl, nullptr, 0) < 0
                              && (errno == ENODATA || errno == ENOTSUP);
            area.has_default_acl = !none;
        }
        return !*area.has_default_acl;
    }

    static FileKind kind_of(const dirent& entry)
    {
        if (entry.d_type == DT_REG)
            return FileKind::regular;
        if (entry.d_type == DT_LNK)
            return FileKind::link;
        if (entry.d_type != DT_UNKNOWN)
            return FileKind::other;
        struct stat status;  // a file system that doesn't say
        if (::lstat(entry.d_name, &status) != 0)
            return FileKind::other;
        return stamp_from(status).kind;
    }

    // One try at the lock: missing when the name no longer leads to the
    // file that was locked, or was removed to be made anew.
    Fault take_lock(File& lock, std::string& owner)
    {
        const uid_t uid = user();
        struct stat area {};
        if (::stat(".", &area) != 0)
            return fault_of(errno);
        bool made = true;
        struct stat status {};
        int fd = ::open(lock_file_name,
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                        0600);
        if (fd < 0 && errno != EEXIST)
            return fault_of(errno);
        if (fd < 0) {
            // Somebody's file, a link or a device may stand there: only a
            // regular file is opened.
            made = false;
            const Fault fault =
                open_if_regular(lock_file_name, O_RDWR | O_NONBLOCK, LinkRule::refuse, fd, status);
            if (fault == Fault::refused && status.st_uid != uid) {
                // Another user's, which this one may not open.
                owner = user_name(status.st_uid);
                if (uid != 0 && uid == area.st_uid)
                    return remove_lock_file(status);
            }
            if (fault != Fault::none)
                return fault;
        }
        auto file = std::make_unique<LockFile>(fd);
        // The area's owner's file is root's too: root gives it the files it
        // makes, so that a daemon run as that user may take them.
        const bool ours =
            made || status.st_uid == uid || (uid == 0 && status.st_uid == area.st_uid);
        if (!made) {
            if (status.st_nlink == 0)
                return Fault::missing;  // removed since it was looked at
            if (!ours && uid != 0 && uid == area.st_uid) {
                owner = user_name(status.st_uid);
                return remove_lock_file(status);
            }
            if (status.st_nlink != 1 || (!ours && uid != 0)) {
                // A second name for another file (which root would give
                // away), or another user's file, which whoever may open it
                // could hold.
                owner = user_name(status.st_uid);
                return Fault::refused;
            }
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Held: a daemon is at work, whoever's file it is.
            if (errno == EWOULDBLOCK)
                return Fault::busy;
            return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL ? Fault::unsupported
                                                                             : fault_of(errno);
        }
        if (made || !ours) {
            // Root's lock file goes to the area's owner; another user's,
            // left by a killed run of that user's and locked by nobody, is
            // root's to take over so.
            if (uid == 0 && (!made || area.st_uid != 0))
                (void)::fchown(fd, area.st_uid, area.st_gid);
        }
        if (!made && (status.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
            return fault_of(errno);
        if (!file->names_this_file())
            return Fault::missing;
        file->held = true;
        if (file->device() == area.st_dev) {
            LockedArea& known = locked_area_;
            known = {};
            known.lock = file.get();
            known.device = area.st_dev;
            // The rights shown tell who may make a name only where every
            // name is made through this kernel: not on a network or FUSE
            // mount, whose far side has rights of its own. And the answer
            // serves the area's files held.
            known.leases_guard = lease_sees_every_writer(fd);
            known.names_ours_alone = known.leases_guard && (area.st_uid == uid || area.st_uid == 0)
                                     && (area.st_mode & (S_IWGRP | S_IWOTH)) == 0;
            known.group_of_new_files = (area.st_mode & S_ISGID) ? area.st_gid : group();
            file->area = &known;
        }
        lock = std::move(file);
        return Fault::none;
    }

    // The area's owner meets another user's lock file: a killed run's, or a
    // live daemon's, which yields at its next look (still_locked). The owner
    // may remove any name of the area and makes a lock file of its own.
    // Missing, to be tried again, unless the name can't be removed.
    static Fault remove_lock_file(const struct stat& seen)
    {
        struct stat named;
        if (::lstat(lock_file_name, &named) == 0 && named.st_dev == seen.st_dev
            && named.st_ino == seen.st_ino && ::unlink(lock_file_name) != 0 && errno != ENOENT)
            return Fault::refused;
        return Fault::missing;
    }

    static void know_ids()
    {
        if (!ids_known_) {
            uid_ = ::geteuid();
            gid_ = ::getegid();
            ids_known_ = true;
        }
    }
    static uid_t user()
    {
        know_ids();
        return uid_;
    }
    static gid_t group()
    {
        know_ids();
        return gid_;
    }

    static std::int64_t now(clockid_t clock)
    {
        timespec time;
        ::clock_gettime(clock, &time);
        return nanoseconds(time);
    }

    const struct stat empty_status_ {
    };
    mode_t umask_ = 022;
    LockedArea locked_area_;
    KeptFile kept_file_;
    static inline bool ids_known_ = false;
    static inline uid_t uid_ = 0;
    static inline gid_t gid_ = 0;
};

}  // namespace

FileSystem& system_file_system()
{
    static PosixFileSystem file_system;
    return file_system;
}
