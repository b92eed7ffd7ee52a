// The POSIX file system on real files, as the area's rules meet it: the
// swap of two names, the area's lock against another process, and a disk
// that runs out of room. The order of its calls in a whole pass is seen from
// outside the daemon, in tests/sync_order_test.cc.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/mount.h>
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
// for a file's data (fdatasync) never meets it on a tmpfs, which keeps the
// data in memory, so it isn't tried here; EDQUOT needs a quota, which this
// kernel's tmpfs may lack.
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

}  // namespace
