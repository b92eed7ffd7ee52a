// The daemon run as root in an area that other users may read or write, as
// cron or systemd run it: what they put into the area, or hold in it, must
// neither stop the daemon nor make it open, change or report anything but
// the area's own files. Real processes, the other users' run as "nobody".

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace {

const std::vector<std::string> users = {"Sysop", "Joe Random", "Ann Other"};
constexpr uid_t nobody = 65534;

// A process of "nobody" that does `work` and then stays, holding whatever it
// opened, until the object goes. `work` returns what ready() reports.
class OtherUsersProcess {
public:
    explicit OtherUsersProcess(const std::function<char()>& work)
    {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0)
            throw std::runtime_error("pipe failed");
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe_ends[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0
                || ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(125);
            const char result = work();
            if (::write(pipe_ends[1], &result, 1) != 1)
                ::_exit(124);
            for (;;)
                ::pause();
        }
        ::close(pipe_ends[1]);
        if (::read(pipe_ends[0], &result_, 1) != 1)
            result_ = '?';
        ::close(pipe_ends[0]);
    }
    ~OtherUsersProcess()
    {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    OtherUsersProcess(const OtherUsersProcess&) = delete;
    OtherUsersProcess& operator=(const OtherUsersProcess&) = delete;

    char ready() const { return result_; }

private:
    pid_t pid_ = -1;
    char result_ = '?';
};

class HostileArea : public testing::Test {
protected:
    void SetUp() override
    {
        if (!running_as_root())
            GTEST_SKIP() << "needs root, to run the daemon as cron does and the others as nobody";
        // The area is root's; everybody may read it, and only root write.
        ASSERT_EQ(::mkdir(area().c_str(), 0755), 0);
        write_file(dir / "USER.BBS", user_file(users));
        write_file(in_area("1.MSG"), stranger);
    }
    std::string area() const { return dir / "area"; }
    std::string in_area(const std::string& name) const { return area() + "/" + name; }
    RunResult run_daemon(RunOptions options = {}) const
    {
        return run_program(DAEMON_PATH, {"-u" + dir / "USER.BBS", "-a"}, area(), options);
    }

    TempDir dir;
    const std::string stranger = message_file({.from = "Sysop", .to = "Stranger"});
};

TEST_F(HostileArea, AReaderCantHoldTheLockAgainstTheDaemon)
{
    // What a killed run of the daemon left, as it left it.
    const std::string lock = in_area(".fidomail-lock");
    ASSERT_EQ(::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    const OtherUsersProcess reader([&] {
        // The directory itself may be locked by anybody who can read it, but
        // the daemon's lock is its file, which a reader can't open.
        const int directory = ::open(area().c_str(), O_RDONLY | O_DIRECTORY);
        if (directory < 0 || ::flock(directory, LOCK_EX | LOCK_NB) != 0)
            return 'd';
        if (::open(lock.c_str(), O_RDONLY) >= 0 || ::open(lock.c_str(), O_WRONLY) >= 0)
            return 'l';
        return 'y';
    });
    ASSERT_EQ(reader.ready(), 'y');

    const auto started = std::chrono::steady_clock::now();
    const RunResult result = run_daemon();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(result.out, returned_message_line("Stranger"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(in_area("1.MSG")), returned_message(stranger));
    EXPECT_EQ(directory_names(area()), std::vector<std::string>{"1.MSG"});
}

TEST_F(HostileArea, ALockFileOfAnotherUserIsNotTakenForADaemon)
{
    // In an area that others may write, another user makes the lock file
    // and holds it: the daemon can't tell it from a daemon of that user's,
    // so it neither waits for it nor calls it a daemon, and removes nothing
    // that a killed run may have left.
    ASSERT_EQ(::chmod(area().c_str(), 01777), 0);
    write_file(in_area(".rewrite-Abc123"), "a killed run's, perhaps");
    const std::string lock = in_area(".fidomail-lock");
    const OtherUsersProcess holder([&] {
        const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR, 0600);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    });
    ASSERT_EQ(holder.ready(), 'y');

    const auto started = std::chrono::steady_clock::now();
    const RunResult result = run_daemon();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(result.out,
              "Warning: .fidomail-lock belongs to nobody, the pass runs without the lock\n"
                  + returned_message_line("Stranger"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(in_area("1.MSG")), returned_message(stranger));
    EXPECT_EQ(directory_names(area()),
              (std::vector<std::string>{".fidomail-lock", ".rewrite-Abc123", "1.MSG"}));
}

TEST_F(HostileArea, ALinkOrAnotherKindOfFileAsTheLockIsNeverOpened)
{
    // Whatever stands under the lock file's name, the daemon looks at it
    // and opens only a regular file: a link to a file elsewhere is neither
    // followed nor made, a fifo never opened.
    const std::string lock = in_area(".fidomail-lock");
    const std::string elsewhere = dir / "made-through-the-link";
    const std::string not_a_file_line =
        "Warning: .fidomail-lock is not a regular file, the pass runs without the lock\n";
    const struct {
        const char* what;
        std::function<bool()> make;
    } cases[] = {
        {"a link to a missing file",
         [&] { return ::symlink(elsewhere.c_str(), lock.c_str()) == 0; }},
        {"a link to a terminal", [&] { return ::symlink("/dev/tty", lock.c_str()) == 0; }},
        {"a fifo", [&] { return ::mkfifo(lock.c_str(), 0666) == 0; }},
        {"a directory", [&] { return ::mkdir(lock.c_str(), 0777) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(in_area("1.MSG"), stranger);
        ASSERT_TRUE(c.make());
        const RunResult result = run_daemon();
        EXPECT_EQ(result.out, not_a_file_line + returned_message_line("Stranger"));
        EXPECT_EQ(result.status, 0);
        EXPECT_FALSE(file_exists(elsewhere));
        EXPECT_EQ(read_file(in_area("1.MSG")), returned_message(stranger));
        ::unlink(lock.c_str());
        ::rmdir(lock.c_str());
    }
}

TEST_F(HostileArea, RootsLockFileGoesToTheAreasOwner)
{
    // A root daemon killed in its pass leaves its lock file; the area's
    // owner may run the daemon next (cron of that user) and take the lock.
    ASSERT_EQ(::chown(area().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(in_area("1.MSG").c_str(), nobody, nobody), 0);
    // A user file saved just now keeps the daemon in its look-up, under
    // the lock, for a while.
    const std::string user_path = dir / "USER.BBS";
    ASSERT_EQ(::utimensat(AT_FDCWD, user_path.c_str(), nullptr, 0), 0);

    std::fflush(nullptr);
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        if (::chdir(area().c_str()) != 0)
            ::_exit(126);
        ::dup2(::open("/dev/null", O_WRONLY), 1);
        const std::string user_option = "-u" + user_path;
        ::execl(DAEMON_PATH, DAEMON_PATH, user_option.c_str(), "-a", nullptr);
        ::_exit(127);
    }
    struct stat lock {};
    for (int tries = 0; tries < 1000; ++tries) {
        if (::lstat(in_area(".fidomail-lock").c_str(), &lock) == 0 && lock.st_uid == nobody)
            break;
        ::usleep(1000);
    }
    ::kill(daemon, SIGKILL);
    int status = 0;
    ::waitpid(daemon, &status, 0);
    ASSERT_TRUE(S_ISREG(lock.st_mode)) << "the daemon made no lock file";
    EXPECT_EQ(lock.st_uid, nobody);
    EXPECT_EQ(lock.st_mode & 07777, 0600u);

    write_file(user_path, user_file(users));
    const RunResult result = run_daemon({.as_nobody = true});
    EXPECT_EQ(result.out, returned_message_line("Stranger"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(directory_names(area()), std::vector<std::string>{"1.MSG"});
}

}  // namespace
