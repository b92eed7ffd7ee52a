// What the programs ask of the file system, and nothing more: opening,
// reading and stamping files, writing a new file beside an old one and
// putting it in the old one's place, listing and locking the message area,
// and the clocks. Each platform answers in its own unit
// (file_system-posix.cc, file_system-win.cc) with these primitives only;
// everything that decides what to do with them (when a message may be
// rewritten, which checks come when, what happens when a resource runs
// out) is written once, above them, in area/. Tests put a file system of
// their own in its place (tests/virtual_file_system.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Why a call failed. The callers above treat each kind in its own way.
enum class Fault {
    none,
    missing,      // no file of that name
    exists,       // a file of that name is there already
    refused,      // access refused, held by another program, read-only
    exhausted,    // no room: disk space, inodes, quota, descriptors, handles
    not_a_file,   // a directory, device, fifo, socket or link stands there
    busy,         // another program has the file open for writing, or holds the lock
    unsupported,  // this file system can't do it
    failed,       // anything else: an I/O error, a limit on the file's size
};

enum class FileKind { regular, link, other };

enum class LinkRule { follow, refuse };

// What tells one state of a file from another: which file it is, how long
// it is, when its content and when anything about it last changed, and
// what the daemon needs to give a new file the same rights. Two equal
// stamps taken at different moments mean the file was left as it was.
struct FileStamp {
    std::uint64_t volume = 0;
    std::uint64_t id = 0;
    std::uint64_t id_extra = 0;  // where a file's identity takes more than 64 bits
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since 1970, as wall_clock counts
    std::int64_t changed = 0;   // the same; a change of rights or name counts too
    FileKind kind = FileKind::regular;
    bool read_only = false;  // no write permission bit at all, or the read-only attribute
    std::uint32_t permissions = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;

    bool operator==(const FileStamp&) const = default;
};

// An open file of some file system. It closes itself when it goes.
class OpenedFile {
public:
    virtual ~OpenedFile() = default;
};
using File = std::unique_ptr<OpenedFile>;

class FileSystem {
public:
    virtual ~FileSystem() = default;

    struct Opened {
        File file;  // null when `fault` says why
        Fault fault = Fault::none;
        FileStamp stamp;       // of the open file
        bool guarded = false;  // open_to_hold: another program's writing is noticed
    };

    // Opens an existing regular file to read its bytes as stored. Fails
    // with not_a_file for anything else (with LinkRule::refuse, a symbolic
    // link too).
    virtual Opened open_to_read(const std::string& path, LinkRule links) = 0;

    // The same, for a file that is read again and again, from its first
    // byte each time, as it is then. A platform may keep the file open
    // between the calls where every write to it reaches the copy of it that
    // this system reads from (not on a network or FUSE mount), and use it
    // again as long as its name still leads to it, which it looks at each
    // time: the file and stamp it gives are then the file's as it is now.
    virtual Opened open_to_read_again(const std::string& path, LinkRule links)
    {
        return open_to_read(path, links);
    }

    // Opens a message file, links refused, to read it and hold it until the
    // returned file goes. Fails with busy when another program has it open
    // for writing. From then on, where `guarded` is set, another program
    // that starts to write the file is kept out or waits, and write_wanted
    // tells when one does; where it isn't set, nothing on this system
    // tells, and only the file's stamps show a change.
    virtual Opened open_to_hold(const std::string& path) = 0;

    // Reads up to `size` bytes at the file's position: how many came, 0 at
    // the end of the file, or -1 when the read failed.
    virtual std::int64_t read(OpenedFile& file, void* buffer, std::size_t size) = 0;

    virtual Fault stamp(OpenedFile& file, FileStamp& stamp) = 0;
    virtual Fault stamp_of_name(const std::string& path, LinkRule links, FileStamp& stamp) = 0;

    // The same stamps, asked of the file system afresh and never taken from
    // what this system keeps of them: on a network or FUSE mount, where a
    // program on the far side writes the file, only these show its latest
    // write. They cost more; they are for the checks where the hold doesn't
    // guard. A platform that keeps no such copy gives the plain stamps.
    virtual Fault stamp_afresh(OpenedFile& file, FileStamp& stamp)
    {
        return this->stamp(file, stamp);
    }
    virtual Fault stamp_of_name_afresh(const std::string& path, LinkRule links, FileStamp& stamp)
    {
        return stamp_of_name(path, links, stamp);
    }

    // A held file (guarded) that another program has asked to write since.
    virtual bool write_wanted(OpenedFile& held) = 0;

    // Whether this process may write the file of this stamp at `path`, as
    // an in-place rewrite would (its read-only state aside).
    virtual bool may_write(const std::string& path, const FileStamp& stamp) = 0;

    // Creates the new, empty file `path`, never over one that exists
    // (exists). With `like`, a held file, it gets that file's rights (and
    // owner, where this process may set it); else those of a new file.
    virtual Opened create_file(const std::string& path, OpenedFile* like) = 0;

    // Makes the open file hold exactly `size` bytes from `data`.
    virtual Fault write_whole(OpenedFile& file, const void* data, std::size_t size) = 0;

    // Starts putting the file's data on the disk, without waiting; then
    // waits until it is there. Syncing many files goes fastest when every
    // start comes before the first wait.
    virtual void start_writeback(OpenedFile& file) = 0;
    virtual Fault wait_writeback(OpenedFile& file) = 0;

    // Swaps the files under two names in one step: unsupported where the
    // file system can't.
    virtual Fault exchange_names(const std::string& a, const std::string& b) = 0;

    // Gives the file `from` (open as `file`) the name `to`, never over a
    // file that stands there (exists).
    virtual Fault move_to_free_name(OpenedFile& file, const std::string& from,
                                    const std::string& to) = 0;

    // Gives the file `from` (open as `file`) the name `to` in place of the
    // file there, where exchange_names is unsupported. `held` is the
    // replaced file, held since its read, and `expected` its stamp then:
    // what stands under `to` must still be that file, unchanged. The
    // platform lets go of `held` where it must to replace it.
    virtual Fault replace_name(OpenedFile& file, const std::string& from, const std::string& to,
                               File& held, const FileStamp& expected) = 0;

    // Gives the file `from` the name `to` in place of whatever stands there,
    // in one step and without a check: for putting another program's file
    // back under a message's name when swapping back failed. Unsupported
    // where exchange_names is.
    virtual Fault rename_over(const std::string& from, const std::string& to)
    {
        (void)from;
        (void)to;
        return Fault::unsupported;
    }

    virtual Fault remove(const std::string& path) = 0;

    // The directory part of `path`, ending in its separator, or "" for a
    // bare name in the current directory.
    virtual std::string directory_of(const std::string& path) = 0;

    // Makes the names given to the files of `directory` ("" for the current
    // one) last on the disk, after a power cut too.
    virtual void sync_directory(const std::string& directory) = 0;

    // Every name of the current directory but "." and "..", in the order
    // the directory gives them, with its kind (a link not followed). Fails
    // when the directory can't be listed or reading it fails part-way. An
    // exception thrown by `each` ends the listing and is passed on.
    virtual Fault list_directory(
        const std::function<void(std::string_view name, FileKind kind)>& each) = 0;

    // Locks the message area, the current directory, against other daemons
    // until `lock` goes, with the file lock_file_name in it, which only the
    // daemon's own user (and root) can open, so that no other program can
    // take the lock; the system lets go when the process ends, however it
    // ends. Fails with busy while another daemon holds it; unsupported where
    // the file system has no such lock; not_a_file when a link, a directory
    // or the like has the name; refused when the file there is not one this
    // daemon may use, with `owner` set to its owner's name where that is
    // why; and as any call fails otherwise.
    virtual Fault lock_directory(File& lock, std::string& owner) = 0;

    // Whether the area is still locked by `lock`: the area belongs to the
    // daemon that holds the file the lock file's name leads to now, and a
    // user who may write the area can remove or replace that name, after
    // which another daemon locks the file under it. True where no program
    // can take the name away from a held lock file.
    virtual bool still_locked(OpenedFile& lock)
    {
        (void)lock;
        return true;
    }

    // The time files are stamped with, in nanoseconds since 1970; a clock
    // that only goes forward, in nanoseconds; a pause.
    virtual std::int64_t wall_clock() = 0;
    virtual std::int64_t steady_clock() = 0;
    virtual void sleep(std::int64_t milliseconds) = 0;

    // How many files this process may have open at once.
    virtual std::size_t open_file_limit() = 0;
};

// The daemon's lock file in the message area: a dot, so that no pass takes
// it for a message and a listing hides it.
inline constexpr const char* lock_file_name = ".fidomail-lock";

// The file system of the machine the program runs on.
FileSystem& system_file_system();

// The same file, whatever else has become of it.
inline bool same_file(const FileStamp& a, const FileStamp& b)
{
    return a.volume == b.volume && a.id == b.id && a.id_extra == b.id_extra;
}

// The same file with the same content, as far as its size and time of last
// write tell. Moving a file under another name changes its time of change,
// so this is the test for a file that has just been moved.
inline bool same_content(const FileStamp& a, const FileStamp& b)
{
    return same_file(a, b) && a.size == b.size && a.modified == b.modified;
}

// The same file, not written, truncated, renamed or changed in its rights.
inline bool same_state(const FileStamp& a, const FileStamp& b)
{
    return same_content(a, b) && a.changed == b.changed;
}
