// The POSIX file system on real files, as the area's rules meet it: the
// swap of two names, the area's lock against another process, and a disk
// that runs out of room. The order of its calls in a whole pass is seen from
// outside the daemon, in tests/sync_order_test.cc.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_system.h"
#include "support.h"

namespace {

constexpr std::int64_t ms = 1000000;

TEST(PosixExchange, SwapsTheFilesUnderTwoNamesAndNeedsBoth)
{
    TempDir dir;
    FileSystem& fs = system_file_system();
    write_file(dir / "1.MSG", "old content");
    write_file(dir / ".rewrite-Abc123", "new content");
    FileStamp message;
    FileStamp temporary;
    ASSERT_EQ(fs.stamp_of_name(dir / "1.MSG", LinkRule::refuse, message), Fault::none);
    ASSERT_EQ(fs.stamp_of_name(dir / ".rewrite-Abc123", LinkRule::refuse, temporary), Fault::none);

    ASSERT_EQ(fs.exchange_names(dir / ".rewrite-Abc123", dir / "1.MSG"), Fault::none);
    // Both names are still there, each with the other's file.
    EXPECT_EQ(read_file(dir / "1.MSG"), "new content");
    EXPECT_EQ(read_file(dir / ".rewrite-Abc123"), "old content");
    FileStamp now;
    ASSERT_EQ(fs.stamp_of_name(dir / "1.MSG", LinkRule::refuse, now), Fault::none);
    EXPECT_TRUE(same_file(now, temporary));
    ASSERT_EQ(fs.stamp_of_name(dir / ".rewrite-Abc123", LinkRule::refuse, now), Fault::none);
    EXPECT_TRUE(same_file(now, message));

    // A message removed meanwhile is not brought back by a swap.
    ASSERT_EQ(::unlink((dir / "1.MSG").c_str()), 0);
    EXPECT_EQ(fs.exchange_names(dir / ".rewrite-Abc123", dir / "1.MSG"), Fault::missing);
    EXPECT_FALSE(file_exists(dir / "1.MSG"));
    EXPECT_EQ(read_file(dir / ".rewrite-Abc123"), "old content");
}

TEST(PosixNewName, IsTakenOnlyWhereNoFileStands)
{
    // A new message goes under a free name only: a file that another
    // program put there meanwhile stays as it is.
    TempDir dir;
    FileSystem& fs = system_file_system();
    FileSystem::Opened made = fs.create_file(dir / ".rewrite-Abc123", nullptr);
    ASSERT_EQ(made.fault, Fault::none);
    ASSERT_EQ(fs.write_whole(*made.file, "ours", 4), Fault::none);
    write_file(dir / "NEW.MSG", "another program's");
    EXPECT_EQ(fs.move_to_free_name(*made.file, dir / ".rewrite-Abc123", dir / "NEW.MSG"),
              Fault::exists);
    EXPECT_EQ(read_file(dir / "NEW.MSG"), "another program's");
    EXPECT_EQ(read_file(dir / ".rewrite-Abc123"), "ours");
    ASSERT_EQ(::unlink((dir / "NEW.MSG").c_str()), 0);
    EXPECT_EQ(fs.move_to_free_name(*made.file, dir / ".rewrite-Abc123", dir / "NEW.MSG"),
              Fault::none);
    EXPECT_EQ(read_file(dir / "NEW.MSG"), "ours");
    EXPECT_FALSE(file_exists(dir / ".rewrite-Abc123"));
}

TEST(PosixWriteWhole, LeavesExactlyTheBytesOfTheLastWrite)
{
    // A temporary file written again (the out-of-room retry, a second
    // rewrite of one message) holds the new bytes and nothing of the old.
    TempDir dir;
    FileSystem& fs = system_file_system();
    FileSystem::Opened made = fs.create_file(dir / ".rewrite-Abc123", nullptr);
    ASSERT_EQ(made.fault, Fault::none);
    ASSERT_EQ(fs.write_whole(*made.file, "a longer first content", 22), Fault::none);
    ASSERT_EQ(fs.write_whole(*made.file, "short", 5), Fault::none);
    EXPECT_EQ(read_file(dir / ".rewrite-Abc123"), "short");
}

TEST(PosixStamp, ReadOnlyOnlyWithoutAnyWriteBit)
{
    // As on DOS, a file is read-only when nobody may write it; a write bit
    // of its group or of others makes it writable, for root too.
    TempDir dir;
    write_file(dir / "1.MSG", "x");
    const struct {
        mode_t mode;
        bool read_only;
    } cases[] = {{0444, true}, {0400, true}, {0644, false}, {0464, false}, {0446, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod((dir / "1.MSG").c_str(), c.mode), 0);
        FileStamp stamp;
        ASSERT_EQ(system_file_system().stamp_of_name(dir / "1.MSG", LinkRule::refuse, stamp),
                  Fault::none);
        EXPECT_EQ(stamp.read_only, c.read_only);
    }
}

std::int64_t nanoseconds_of(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

TEST(PosixStamp, TellsEachTimeToTheNanosecondAndAChangeOfRightsApart)
{
    // Whether a user file or a message has settled is judged to the
    // nanosecond against the wall clock, and a sysop's chmod between the
    // daemon's read and its swap shows only in the time of change. Every
    // way of stamping a file must say so alike, a hold that doesn't guard
    // too (another user's file, as root).
    TempDir dir;
    FileSystem& fs = system_file_system();
    const std::string path = dir / "1.MSG";
    write_file(path, "x");
    timespec earlier;
    timespec later;
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &earlier), 0);
    const std::int64_t wall_clock = fs.wall_clock();
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &later), 0);
    EXPECT_LE(nanoseconds_of(earlier), wall_clock);
    EXPECT_LE(wall_clock, nanoseconds_of(later));
    const timespec times[2] = {{1700000000, 999999999}, {1700000001, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    const struct {
        const char* what;
        std::function<Fault(FileStamp&)> take;
    } ways[] = {
        {"by its name", [&](FileStamp& s) { return fs.stamp_of_name(path, LinkRule::refuse, s); }},
        {"by its name, links followed",
         [&](FileStamp& s) { return fs.stamp_of_name(path, LinkRule::follow, s); }},
        {"opened to read",
         [&](FileStamp& s) {
             const FileSystem::Opened opened = fs.open_to_read(path, LinkRule::refuse);
             s = opened.stamp;
             return opened.fault;
         }},
        {"held",
         [&](FileStamp& s) {
             const FileSystem::Opened opened = fs.open_to_hold(path);
             s = opened.stamp;
             return opened.fault;
         }},
        {"open",
         [&](FileStamp& s) {
             const FileSystem::Opened opened = fs.open_to_read(path, LinkRule::refuse);
             return opened.file ? fs.stamp(*opened.file, s) : opened.fault;
         }},
    };
    // 0 when the ways of stamping agree with the file's times as the system
    // tells them; run here, and as nobody where this process is root.
    const auto check = [&](const FileStamp* before) {
        struct stat status;
        if (::stat(path.c_str(), &status) != 0)
            return 1;
        int wrong = 0;
        for (const auto& way : ways) {
            FileStamp stamp;
            if (way.take(stamp) != Fault::none)
                return 2;
            const bool right =
                stamp.modified == 1700000001LL * 1000000000 + 123456789
                && stamp.changed == nanoseconds_of(status.st_ctim)
                && (!before || (same_content(stamp, *before) && !same_state(stamp, *before)));
            if (!right) {
                ADD_FAILURE() << way.what << ": " << stamp.modified << " " << stamp.changed;
                wrong = 3;
            }
        }
        return wrong;
    };
    EXPECT_EQ(check(nullptr), 0);
    FileStamp as_written;
    ASSERT_EQ(fs.stamp_of_name(path, LinkRule::refuse, as_written), Fault::none);
    if (running_as_root()) {
        EXPECT_EQ(in_child([&] { return check(nullptr); }, true), 0) << "as nobody";
    }

    // A file system whose clock counts in ticks (a jiffy, some
    // milliseconds) would give a chmod made at once the time of the last
    // change.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    EXPECT_EQ(check(&as_written), 0);
    if (running_as_root()) {
        EXPECT_EQ(in_child([&] { return check(&as_written); }, true), 0) << "as nobody";
    }
}

TEST(PosixOpen, OnlyARegularFileIsOpenedWithOrWithoutProc)
{
    // A file is opened through /proc/self/fd once it has been looked at;
    // where /proc is not mounted (a chroot, a bare container), by its name
    // after a look at it. Either way a regular file opens, a link only
    // where links are followed, and a fifo or a device never.
    TempDir dir;
    write_file(dir / "1.MSG", "a message");
    ASSERT_TRUE(make_fifo(dir / "FIFO.MSG"));
    ASSERT_TRUE(make_symbolic_link(dir / "1.MSG", dir / "LINK.MSG"));
    ASSERT_TRUE(make_symbolic_link("/dev/null", dir / "DEVICE.BBS"));
    const auto opens = [&](bool without_proc) {
        return in_child([&] {
            if (without_proc
                && (::unshare(CLONE_NEWNS) != 0
                    || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                    || ::mount("fidomail-no-proc", "/proc", "tmpfs", 0, "size=4k") != 0))
                return 90;
            FileSystem& fs = system_file_system();
            const struct {
                std::string name;
                LinkRule links;
                Fault fault;
            } cases[] = {
                {"1.MSG", LinkRule::refuse, Fault::none},
                {"LINK.MSG", LinkRule::refuse, Fault::not_a_file},
                {"LINK.MSG", LinkRule::follow, Fault::none},
                {"FIFO.MSG", LinkRule::follow, Fault::not_a_file},
                {"DEVICE.BBS", LinkRule::follow, Fault::not_a_file},
                {"MISSING.MSG", LinkRule::follow, Fault::missing},
            };
            int wrong = 0;
            for (const auto& c : cases) {
                FileSystem::Opened opened = fs.open_to_read(dir / c.name, c.links);
                char byte = 0;
                const bool reads =
                    opened.file && fs.read(*opened.file, &byte, 1) == 1 && byte == 'a';
                wrong += opened.fault != c.fault || reads != (c.fault == Fault::none);
            }
            return wrong;
        });
    };
    EXPECT_EQ(opens(false), 0);
    if (!running_as_root())
        GTEST_SKIP() << "unmounting /proc for a process takes root";
    EXPECT_EQ(opens(true), 0) << "90: /proc could not be covered here";
}

TEST(PosixStamp, AskedAfreshItIsTheSameForAFileAtRest)
{
    // The checks compare a stamp taken at the open with ones asked afresh
    // later: for a file that nobody touched, they must be equal, field for
    // field, by the open file and by its name, a link followed or not.
    TempDir dir;
    write_file(dir / "1.MSG", "a message");
    ASSERT_EQ(::chmod((dir / "1.MSG").c_str(), 0640), 0);
    ASSERT_TRUE(make_symbolic_link(dir / "1.MSG", dir / "LINK.MSG"));
    FileSystem& fs = system_file_system();
    FileSystem::Opened opened = fs.open_to_read(dir / "1.MSG", LinkRule::refuse);
    ASSERT_EQ(opened.fault, Fault::none);
    FileStamp afresh;
    ASSERT_EQ(fs.stamp_afresh(*opened.file, afresh), Fault::none);
    EXPECT_EQ(afresh, opened.stamp);
    for (const LinkRule links : {LinkRule::refuse, LinkRule::follow}) {
        FileStamp plain;
        ASSERT_EQ(fs.stamp_of_name(dir / "LINK.MSG", links, plain), Fault::none);
        ASSERT_EQ(fs.stamp_of_name_afresh(dir / "LINK.MSG", links, afresh), Fault::none);
        EXPECT_EQ(afresh, plain);
        EXPECT_EQ(afresh.kind, links == LinkRule::follow ? FileKind::regular : FileKind::link);
    }
    EXPECT_EQ(fs.stamp_of_name_afresh(dir / "MISSING.MSG", LinkRule::refuse, afresh),
              Fault::missing);
}

// What lock_directory answers in a child that works in `directory`, within
// `seconds` (a lock that waits is killed by the alarm): 0 for the lock, 1
// for busy found at once, else what went wrong.
int lock_in_child(const std::string& directory, unsigned seconds)
{
    return in_child([&] {
        ::alarm(seconds);
        if (::chdir(directory.c_str()) != 0)
            return 90;
        FileSystem& fs = system_file_system();
        File lock;
        std::string owner;
        const std::int64_t started = fs.steady_clock();
        const Fault fault = fs.lock_directory(lock, owner);
        if (fs.steady_clock() - started > 1000 * ms)
            return 91;  // answered, but only after a wait
        return fault == Fault::none ? 0 : fault == Fault::busy ? 1 : 10 + static_cast<int>(fault);
    });
}

TEST(PosixLock, HeldByAnotherProcessIsBusyAtOnceAndFreeWhenItEnds)
{
    TempDir dir;
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::fflush(nullptr);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Another daemon: it takes the lock and keeps it until told.
        ::close(ready[0]);
        ::close(release[1]);
        ::alarm(30);
        File lock;
        std::string owner;
        if (::chdir(dir.path().c_str()) != 0
            || system_file_system().lock_directory(lock, owner) != Fault::none)
            ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte;
    const bool locked = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    EXPECT_TRUE(locked) << "the other process could not take the lock";
    if (locked) {
        EXPECT_EQ(lock_in_child(dir.path(), 5), 1) << "128 + 14: the lock waited";
    }
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The other process has ended, without letting go itself.
    EXPECT_EQ(lock_in_child(dir.path(), 5), 0);
}

// A tmpfs of a few pages and inodes mounted on `path` while the object
// lives; mounted() is false, with why(), where it can't be.
class SmallDisk {
public:
    SmallDisk(const std::string& path, const std::string& options)
    {
        if (::mount("fidomail-test", path.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            path_ = path;
        } else {
            why_ = std::strerror(errno);
        }
    }
    ~SmallDisk()
    {
        if (!path_.empty())
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return !path_.empty(); }
    const std::string& why() const { return why_; }

private:
    std::string path_;
    std::string why_;
};

// ENOSPC, at each call of a rewrite that can meet it on this disk. The wait
// for a file's data never meets it here: a tmpfs keeps the data in memory
// (for a disk that runs out under the file system, see below).
TEST(PosixFullDisk, NoRoomIsExhaustedAtCreateAndWrite)
{
    if (!running_as_root())
        GTEST_SKIP() << "mounting a small tmpfs takes root";
    TempDir dir;
    const std::string area = dir / "area";
    ASSERT_TRUE(make_directory(area));
    const SmallDisk disk(area, "size=16k,nr_inodes=8,mode=0755");
    if (!disk.mounted())
        GTEST_SKIP() << "can't mount a tmpfs here: " << disk.why();
    FileSystem& fs = system_file_system();

    // More data than the disk holds.
    FileSystem::Opened big = fs.create_file(area + "/.rewrite-Big123", nullptr);
    ASSERT_EQ(big.fault, Fault::none);
    const std::string too_much(64 * 1024, 'x');
    EXPECT_EQ(fs.write_whole(*big.file, too_much.data(), too_much.size()), Fault::exhausted);
    big.file.reset();
    ASSERT_EQ(fs.remove(area + "/.rewrite-Big123"), Fault::none);

    // More files than it has inodes for.
    std::vector<File> made;
    Fault fault = Fault::none;
    for (int i = 0; i < 100 && fault == Fault::none; ++i) {
        FileSystem::Opened created = fs.create_file(area + "/" + std::to_string(i), nullptr);
        fault = created.fault;
        made.push_back(std::move(created.file));
    }
    EXPECT_EQ(fault, Fault::exhausted);
}

// `program` from the PATH or the system's folders, or "" where it isn't
// installed.
std::string find_program(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(std::string(path ? path : "") + ":/usr/sbin:/sbin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Runs one command of a disk's making; false, with `why` set, when it fails.
bool step(const std::vector<std::string>& command, std::string& why)
{
    const RunResult run =
        run_program(command[0], std::vector<std::string>(command.begin() + 1, command.end()), "/");
    if (run.status != 0)
        why = command[0] + " failed: " + run.err;
    return run.status == 0;
}

// A disk image of `size` bytes, sparse, made with `mkfs` (its command line
// without the image) and mounted by a loop device on `path` while the
// object lives; mounted() is false, with why(), where it can't be.
class LoopDisk {
public:
    LoopDisk(const std::vector<std::string>& mkfs, const std::string& image, off_t size,
             std::string path)
        : path_(std::move(path))
    {
        const std::string mount = find_program("mount");
        if (mkfs[0].empty() || mount.empty()) {
            why_ = "mkfs or mount is not installed";
            return;
        }
        const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const bool made = fd >= 0 && ::ftruncate(fd, size) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!made || !make_directory(path_)) {
            why_ = "can't make the disk image";
            return;
        }
        std::vector<std::string> make = mkfs;
        make.push_back(image);
        mounted_ = step(make, why_) && step({mount, "-o", "loop", image, path_}, why_);
    }
    ~LoopDisk()
    {
        if (mounted_ && ::umount2(path_.c_str(), 0) != 0)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& path() const { return path_; }

protected:
    std::string why_;

private:
    std::string path_;
    bool mounted_ = false;
};

// A small btrfs on `dir`/area with a quota of a megabyte for the whole file
// system; ready() is false, with why(), where it can't be made.
class QuotaDisk : public LoopDisk {
public:
    explicit QuotaDisk(const TempDir& dir)
        : LoopDisk({find_program("mkfs.btrfs"), "-q", "-f"}, dir / "btrfs.img", 128 << 20,
                   dir / "area")
    {
        const std::string btrfs = find_program("btrfs");
        if (btrfs.empty())
            why_ = "btrfs is not installed";
        ready_ = mounted() && !btrfs.empty() && step({btrfs, "quota", "enable", path()}, why_)
                 && step({btrfs, "qgroup", "limit", "1M", path()}, why_);
    }

    bool ready() const { return ready_; }

private:
    bool ready_ = false;
};

TEST(PosixFullDisk, AQuotaExceededIsExhausted)
{
    if (!running_as_root())
        GTEST_SKIP() << "a loop device and a quota take root";
    TempDir dir;
    const QuotaDisk disk(dir);
    if (!disk.ready())
        GTEST_SKIP() << "no file system with a quota here: " << disk.why();
    FileSystem& fs = system_file_system();
    FileSystem::Opened big = fs.create_file(disk.path() + "/.rewrite-Big123", nullptr);
    ASSERT_EQ(big.fault, Fault::none);
    const std::string too_much(4 << 20, 'x');
    EXPECT_EQ(fs.write_whole(*big.file, too_much.data(), too_much.size()), Fault::exhausted);
}

// An ext4 without a journal on `dir`/area, on a loop device whose image
// lies in a tmpfs of 8 MiB; ready() is false, with why(), where it can't be
// made. Once fill() has taken the tmpfs's last page, the ext4 still takes
// writes into the page cache, but their writeback meets no room: the sync
// of a file written there fails with ENOSPC, as on a thin-provisioned or
// overcommitted disk.
class DiskOverSmallMemory {
public:
    explicit DiskOverSmallMemory(const TempDir& dir)
        : memory_path_(dir / "memory")
    {
        if (!make_directory(memory_path_)) {
            why_ = "can't make the mount point";
            return;
        }
        memory_.emplace(memory_path_, "size=8m,mode=0755");
        if (!memory_->mounted()) {
            why_ = "can't mount a tmpfs: " + memory_->why();
            return;
        }
        disk_.emplace(std::vector<std::string>{find_program("mkfs.ext4"), "-q", "-F", "-O",
                                               "^has_journal", "-E", "lazy_itable_init=0"},
                      memory_path_ + "/ext4.img", 64 << 20, dir / "area");
        why_ = disk_->why();
    }

    bool ready() const { return disk_ && disk_->mounted(); }
    const std::string& why() const { return why_; }
    const std::string& path() const { return disk_->path(); }

    // Takes every page left in the tmpfs; false if it never ran out.
    bool fill() const
    {
        const std::string filler = memory_path_ + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const std::string block(65536, '\0');
        bool full = false;
        for (int i = 0; i < 1024 && !full; ++i)
            full = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }

private:
    std::string memory_path_;
    std::optional<SmallDisk> memory_;  // gone after the disk on it
    std::optional<LoopDisk> disk_;
    std::string why_;
};

// Makes io_uring_setup fail with EPERM in this process from now on, as a
// systemd unit's SystemCallFilter with SystemCallErrorNumber=EPERM does.
bool refuse_io_uring()
{
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
           && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST(PosixFullDisk, NoRoomAtTheSyncIsExhaustedForThatFileAlone)
{
    if (!running_as_root())
        GTEST_SKIP() << "a tmpfs and a loop device take root";
    TempDir dir;
    const DiskOverSmallMemory disk(dir);
    if (!disk.ready())
        GTEST_SKIP() << "no disk over a small tmpfs here: " << disk.why();
    ASSERT_TRUE(disk.fill());
    // Two new files of one group, one on a disk with room, one on the full
    // one: synced together by the file system's ring, and one by one where
    // a seccomp filter refuses io_uring.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "io_uring refused" : "io_uring");
        const int status = in_child([&] {
            if (refused && !refuse_io_uring())
                return 10;
            FileSystem& fs = system_file_system();
            const std::string suffix = refused ? "2" : "1";
            FileSystem::Opened room = fs.create_file(dir / (".rewrite-Room0" + suffix), nullptr);
            FileSystem::Opened full =
                fs.create_file(disk.path() + "/.rewrite-Full0" + suffix, nullptr);
            if (!room.file || !full.file)
                return 11;
            const std::string data(64 * 1024, 'x');
            if (fs.write_whole(*room.file, data.data(), data.size()) != Fault::none
                || fs.write_whole(*full.file, data.data(), data.size()) != Fault::none)
                return 12;
            fs.start_writeback(*room.file);
            fs.start_writeback(*full.file);
            if (fs.wait_writeback(*room.file) != Fault::none)
                return 13;
            return fs.wait_writeback(*full.file) == Fault::exhausted ? 0 : 14;
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
