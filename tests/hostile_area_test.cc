// The daemon run as root in an area that other users may read or write, as
// cron or systemd run it: what they put into the area, or hold in it, must
// neither stop the daemon nor make it open, change or report anything but
// the area's own files, and a rewrite must leave every user the rights to
// the message that they had. Real processes, the other users' run as
// "nobody".

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support.h"
#include "traced_run.h"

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
        // The area is the daemon's user's; everybody may read it, and only
        // that user write.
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
    if (!running_as_root())
        GTEST_SKIP() << "needs root, to run the daemon as cron does and the others as nobody";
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

TEST_F(HostileArea, ALockFileOfAnotherUserIsWaitedForWhileItIsHeld)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root, to run the daemon as cron does and the others as nobody";
    // In an area that others may write, another user makes the lock file
    // and holds it: the daemon can't tell it from a daemon of that user's,
    // so it waits for it, as for any daemon at work; once it is let go, root
    // takes it over and removes what a killed run left.
    ASSERT_EQ(::chmod(area().c_str(), 01777), 0);
    write_file(in_area(".rewrite-Abc123"), "a killed run's");
    const std::string lock = in_area(".fidomail-lock");
    auto holder = std::make_unique<OtherUsersProcess>([&] {
        const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR, 0644);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    });
    ASSERT_EQ(holder->ready(), 'y');

    std::atomic<bool> ended{false};
    RunResult result;
    std::thread daemon([&] {
        result = run_daemon();
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(ended) << "the daemon didn't wait for the lock";
    holder.reset();
    daemon.join();
    EXPECT_EQ(result.out, returned_message_line("Stranger"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(in_area("1.MSG")), returned_message(stranger));
    EXPECT_EQ(directory_names(area()), std::vector<std::string>{"1.MSG"});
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
    if (!running_as_root())
        GTEST_SKIP() << "needs root, to run the daemon as cron does and the others as nobody";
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

// The users of an area that its group may write, 2770 without the sticky
// bit, as a BBS's programs share one: its owner, and two other members of
// its group, each of whom may remove or rename any file in it.
constexpr uid_t area_owner = 4242;
constexpr gid_t area_group = 4243;
constexpr uid_t member = 4244;
constexpr uid_t other_member = 4245;

// Runs `work` as `user`, a member of the area's group; its result.
int as_member(uid_t user, const std::function<int()>& work)
{
    return in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(area_group, area_group, area_group) != 0
            || ::setresuid(user, user, user) != 0)
            return 125;
        return work();
    });
}

class SharedArea : public HostileArea {
protected:
    void SetUp() override
    {
        if (!running_as_root())
            GTEST_SKIP() << "needs root, to run the daemon as cron does and the others as the "
                            "area's users";
        HostileArea::SetUp();
        ASSERT_EQ(::chown(area().c_str(), area_owner, area_group), 0);
        ASSERT_EQ(::chmod(area().c_str(), 02770), 0);
    }
    // `count` messages to strangers, the owner's, which the group may write.
    std::map<std::string, std::string> put_mail(int count)
    {
        ::unlink(in_area("1.MSG").c_str());
        std::map<std::string, std::string> mail;
        for (int i = 1; i <= count; ++i) {
            const std::string name = std::to_string(i) + ".MSG";
            mail[name] = message_file({.from = users[static_cast<std::size_t>(i) % users.size()],
                                       .to = "Stranger " + std::to_string(i),
                                       .text = name});
            write_file(in_area(name), mail[name]);
            EXPECT_EQ(::chown(in_area(name).c_str(), area_owner, area_group), 0);
            EXPECT_EQ(::chmod(in_area(name).c_str(), 0660), 0);
        }
        return mail;
    }
};

TEST_F(SharedArea, AMemberTakingTheLockFileAwayLetsNoSecondDaemonWorkBesideTheFirst)
{
    // A daemon is stopped in its pass, its rewrites waiting to be synced; a
    // member of the area's group removes the lock file, or puts a file of
    // its own under the name, and a second daemon starts and makes a whole
    // pass. The first must put nothing more in place once it goes on: it
    // drops what waits, says so, and takes the lock anew (which is free by
    // then) before it would go on. Every message is returned once, by the
    // second, with no failure line from either.
    if (!strace_available())
        GTEST_SKIP() << "needs strace, to hold the first daemon in its sync";
    const std::string lock = in_area(".fidomail-lock");
    const struct {
        const char* what;
        std::function<int()> act;
    } cases[] = {
        {"removes it", [&] { return ::unlink(lock.c_str()) == 0 ? 0 : 1; }},
        {"replaces it",
         [&] {
             const std::string own = in_area("own-lock");
             const int fd = ::open(own.c_str(), O_CREAT | O_WRONLY, 0660);
             return fd >= 0 && ::close(fd) == 0 && ::rename(own.c_str(), lock.c_str()) == 0 ? 0 : 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto mail = put_mail(20);
        std::string all_returned;
        for (const auto& [name, bytes] : mail)
            all_returned += returned_message_line(bytes.substr(36, bytes.find('\0', 36) - 36));

        TracedRun first(DAEMON_PATH, {"-u" + dir / "USER.BBS", "-a"}, area(),
                        {"-e", "trace=fdatasync,io_uring_enter", "-e",
                         "inject=fdatasync,io_uring_enter:delay_exit=200000:when=1"});
        ASSERT_NE(first.wait_for_any({"fdatasync(", "io_uring_enter("}), "");
        const pid_t first_pid = first.program_pid();
        ASSERT_GT(first_pid, 0);
        ::kill(first_pid, SIGSTOP);
        ASSERT_EQ(as_member(member, c.act), 0);
        const RunResult second = run_daemon();
        ::kill(first_pid, SIGCONT);
        const RunResult first_result = first.finish();

        EXPECT_EQ(sorted_lines(second.out), sorted_lines(all_returned));
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(first_result.out, "Warning: .fidomail-lock was removed or replaced during the "
                                    "pass, the waiting rewrites are left for the next run\n");
        EXPECT_EQ(first_result.status, 0);
        for (const auto& [name, bytes] : mail)
            EXPECT_EQ(read_file(in_area(name)), returned_message(bytes)) << name;
        std::vector<std::string> names;
        for (const auto& [name, bytes] : mail)
            names.push_back(name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(directory_names(area()), names);
        for (const auto& [name, bytes] : mail)
            ::unlink(in_area(name).c_str());
    }
}

TEST_F(SharedArea, ALockLeftByAnotherUsersKilledRunIsTakenOverByRootOrTheAreasOwner)
{
    // A member's daemon was killed in its pass: its lock file (0600, which
    // nobody else but root may open) and a temporary file are left. Root
    // takes the lock file over, once it finds it held by nobody; the area's
    // owner, who may not open it, puts a lock file of its own in its place.
    // Either removes the temporary file. Any other member only says whose
    // the file is, and leaves the temporary file, which may be a live
    // daemon's.
    const std::string lock = in_area(".fidomail-lock");
    const std::string left = in_area(".rewrite-Abc123");
    const std::string not_ours =
        "Warning: .fidomail-lock belongs to 4244, the pass runs without the lock\n";
    const struct {
        const char* who;
        RunOptions as;
        std::string warning;
    } cases[] = {
        {"root", {}, ""},
        {"the area's owner", {.as_user = Identity{area_owner, area_group}}, ""},
        {"another member", {.as_user = Identity{other_member, area_group}}, not_ours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        const auto mail = put_mail(1);
        ASSERT_EQ(as_member(member,
                            [&] {
                                const int fd =
                                    ::open(lock.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
                                const int made = ::open(left.c_str(), O_CREAT | O_EXCL | O_RDWR, 0);
                                return fd >= 0 && made >= 0 ? 0 : 1;
                            }),
                  0);
        const RunResult result = run_daemon(c.as);
        EXPECT_EQ(result.out, c.warning + returned_message_line("Stranger 1"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(in_area("1.MSG")), returned_message(mail.at("1.MSG")));
        if (c.warning.empty()) {
            EXPECT_EQ(directory_names(area()), std::vector<std::string>{"1.MSG"});
        } else {
            EXPECT_EQ(directory_names(area()),
                      (std::vector<std::string>{".fidomail-lock", ".rewrite-Abc123", "1.MSG"}));
        }
        ::unlink(lock.c_str());
        ::unlink(left.c_str());
    }
}

TEST_F(SharedArea, ALockFileThatAnotherUserCouldHoldIsNeverTakenOver)
{
    // A member's lock file that the daemon may open but whose owner could
    // open it as well, or one with a second name elsewhere in the area (a
    // file of the member's that root would otherwise give away): the pass
    // runs without the lock, says whose the file is, and leaves it and the
    // temporary file as they are.
    const std::string lock = in_area(".fidomail-lock");
    const std::string other_name = in_area("notes.txt");
    const struct {
        const char* what;
        std::function<bool()> make;
        RunOptions as;
    } cases[] = {
        {"one that any member may open",
         [&] {
             const int fd = ::open(lock.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
             return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::close(fd) == 0;
         },
         {.as_user = Identity{other_member, area_group}}},
        {"a second name of a member's file",
         [&] {
             const int fd = ::open(other_name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0640);
             return fd >= 0 && ::close(fd) == 0 && ::link(other_name.c_str(), lock.c_str()) == 0;
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto mail = put_mail(1);
        ASSERT_EQ(as_member(member,
                            [&] {
                                const int made =
                                    ::open(in_area(".rewrite-Abc123").c_str(), O_CREAT | O_RDWR, 0);
                                return made >= 0 && c.make() ? 0 : 1;
                            }),
                  0);
        struct stat before {};
        ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
        const RunResult result = run_daemon(c.as);
        EXPECT_EQ(result.out,
                  "Warning: .fidomail-lock belongs to 4244, the pass runs without the lock\n"
                      + returned_message_line("Stranger 1"));
        EXPECT_EQ(result.status, 0);
        struct stat after {};
        ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, member);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_TRUE(file_exists(in_area(".rewrite-Abc123")));
        ::unlink(lock.c_str());
        ::unlink(other_name.c_str());
        ::unlink(in_area(".rewrite-Abc123").c_str());
    }
}

// Whether any program opened the file `path` (its inode, whatever its name
// becomes) since the watch began.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path)
        : watch_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (watch_ < 0 || ::inotify_add_watch(watch_, path.c_str(), IN_OPEN) < 0)
            throw std::runtime_error("inotify failed");
    }
    ~OpenWatch() { ::close(watch_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool was_opened() const
    {
        alignas(inotify_event) char buffer[4096];
        pollfd ready{watch_, POLLIN, 0};
        return ::poll(&ready, 1, 0) > 0 && ::read(watch_, buffer, sizeof buffer) > 0;
    }

private:
    int watch_;
};

// The name of the user `id`.
std::string name_of_user(uid_t id)
{
    const passwd* entry = ::getpwuid(id);
    return entry ? entry->pw_name : std::to_string(id);
}

TEST_F(HostileArea, ALockFileIsUsedOnlyWhenItIsTheDaemonsAlone)
{
    // What a killed run or another program left under the lock file's
    // name. A lock file of the daemon's user that others may read is made
    // the daemon's alone (seen on the file itself, whose name goes at the
    // end of the pass); a second name of a message is neither used nor
    // changed; a fifo is never opened; and root's lock file, which a
    // daemon of another user who may work in root's area can't open, is
    // reported with its owner (the area's owner would replace it).
    // Where the lock is not used, what may be a killed run's temporary
    // file stays.
    const std::string lock = in_area(".fidomail-lock");
    const std::string known = in_area("KNOWN.MSG");
    const std::string stale = in_area(".rewrite-Abc123");
    const std::string to_sysop = message_file({.to = "Sysop"});
    const auto not_ours_line = [](const std::string& owner) {
        return "Warning: .fidomail-lock belongs to " + owner + ", the pass runs without the lock\n";
    };
    const auto status_of = [](int fd) {
        struct stat status {};
        EXPECT_EQ(::fstat(fd, &status), 0);
        return status;
    };
    int lock_file = -1;  // opened by the test, to see the file after the pass
    std::optional<OpenWatch> fifo;
    const struct {
        const char* what;
        bool as_nobody;  // root's lock file in root's area that all may write, the daemon nobody
        std::function<bool()> make;
        std::string line;
        bool used;
        std::function<void()> after;
    } cases[] = {
        {"the daemon's user's, that others may read", false,
         [&] {
             lock_file = ::open(lock.c_str(), O_CREAT | O_RDONLY, 0644);
             return lock_file >= 0 && ::fchmod(lock_file, 0644) == 0;
         },
         "", true,
         [&] {
             EXPECT_FALSE(file_exists(lock));
             EXPECT_EQ(status_of(lock_file).st_mode & 07777, 0600u);
         }},
        {"a second name of a message", false,
         [&] { return ::link(known.c_str(), lock.c_str()) == 0; },
         not_ours_line(name_of_user(::geteuid())), false,
         [&] {
             struct stat named {};
             struct stat message {};
             EXPECT_EQ(::lstat(lock.c_str(), &named), 0);
             EXPECT_EQ(::lstat(known.c_str(), &message), 0);
             EXPECT_EQ(named.st_ino, message.st_ino);
             EXPECT_EQ(message.st_mode & 07777, 0644u);
             EXPECT_EQ(read_file(known), to_sysop);
         }},
        {"a fifo", false,
         [&] {
             if (::mkfifo(lock.c_str(), 0666) != 0)
                 return false;
             fifo.emplace(lock);
             return true;
         },
         "Warning: .fidomail-lock is not a regular file, the pass runs without the lock\n", false,
         [&] { EXPECT_FALSE(fifo->was_opened()); }},
        {"root's, that only root may open", true,
         [&] { return ::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; },
         not_ours_line("root"), false,
         [&] {
             struct stat named {};
             EXPECT_EQ(::lstat(lock.c_str(), &named), 0);
             EXPECT_EQ(named.st_uid, 0u);
             EXPECT_EQ(named.st_mode & 07777, 0600u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_nobody && !running_as_root())
            GTEST_SKIP() << "needs root, to make root's lock file and run the daemon as nobody";
        write_file(in_area("1.MSG"), stranger);
        write_file(known, to_sysop);
        write_file(stale, "a killed run's, perhaps");
        if (c.as_nobody) {
            ASSERT_EQ(::chmod(area().c_str(), 0777), 0);
            for (const std::string& path : {in_area("1.MSG"), known, stale})
                ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
        }
        ASSERT_TRUE(c.make());
        const RunResult result = run_daemon({.as_nobody = c.as_nobody});
        EXPECT_EQ(result.out, c.line + returned_message_line("Stranger"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(in_area("1.MSG")), returned_message(stranger));
        EXPECT_EQ(read_file(known), to_sysop);
        EXPECT_EQ(file_exists(stale), !c.used);
        c.after();
        if (lock_file >= 0)
            ::close(lock_file);
        lock_file = -1;
        ::unlink(lock.c_str());
        ::unlink(stale.c_str());
    }
}

TEST_F(HostileArea, ARewrittenMessageKeepsItsOwnerAndGroup)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root, to give files to other users and run the daemon as one";
    // The sysop lets the group "mail" work the area. A root daemon gives
    // the new file the message's group as well as its owner; a daemon of
    // nobody's in that group can't give another user's message its owner,
    // but gives it the group. A message of root's own group, or of
    // another's, gets every bit of its mode, including those that the
    // umask would take from a new file.
    const std::optional<unsigned> mail = group_named("mail");
    const std::optional<unsigned> news = user_named("news");
    ASSERT_TRUE(mail && news);
    ASSERT_EQ(::chown(area().c_str(), 0, *mail), 0);
    ASSERT_EQ(::chmod(area().c_str(), 0775), 0);
    const struct {
        const char* what;
        unsigned owner;
        unsigned group;
        unsigned mode;
        std::optional<Identity> daemon;  // none: root
        unsigned owner_after;
    } cases[] = {
        {"root's, a root daemon", 0, *mail, 0640, std::nullopt, 0},
        {"news's, that the group may write, a daemon of nobody's in the group", *news, *mail, 0664,
         Identity{nobody, nobody, {*mail}}, nobody},
        {"news's, of root's group, a root daemon", *news, 0, 0640, std::nullopt, *news},
        {"root's, that all may write, a root daemon", 0, 0, 0666, std::nullopt, 0},
    };
    const mode_t umask_before = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = in_area("1.MSG");
        write_file(message, stranger);
        ASSERT_EQ(::chown(message.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(message.c_str(), c.mode), 0);
        const RunResult result = run_daemon({.as_user = c.daemon});
        EXPECT_EQ(result.out, returned_message_line("Stranger"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(message), returned_message(stranger));
        struct stat status {};
        EXPECT_EQ(::lstat(message.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, c.owner_after);
        EXPECT_EQ(status.st_gid, c.group);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        EXPECT_EQ(directory_names(area()), std::vector<std::string>{"1.MSG"});
        ::unlink(message.c_str());
    }
    ::umask(umask_before);
}

// A pseudo-terminal that another user could type into, and whether any
// program opened its terminal side since the watch began.
class PseudoTerminal {
public:
    PseudoTerminal()
        : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        path_ = ::ptsname(master_);
        opens_ = std::make_unique<OpenWatch>(path_);
    }
    ~PseudoTerminal() { ::close(master_); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& path() const { return path_; }
    bool was_opened() const { return opens_->was_opened(); }

private:
    int master_;
    std::string path_;
    std::unique_ptr<OpenWatch> opens_;
};

TEST_F(HostileArea, NoLinkOrNameMakesTheDaemonOpenATerminal)
{
    // Another user's terminal behind the name of the user file, the alias
    // file or a message: the daemon, a session leader as under systemd,
    // must never open it, or it becomes the daemon's terminal and a quit
    // typed there (control and backslash) kills it. The links to the user file and the alias file
    // are followed, to regular files only; a message's never.
    const PseudoTerminal terminal;
    const std::string user_path = dir / "USER.BBS";
    const std::string linked = dir / "LINKED.BBS";
    const std::string aliases = dir / "ALIASES.BBS";
    write_file(aliases, "\"Joe\" \"Joe Random\"\r\n");
    const struct {
        const char* what;
        std::string link;  // made to lead to the terminal
        std::string user_file;
        std::string alias_file;
        std::string out;
        int status;
    } cases[] = {
        {"the user file", linked, linked, "", "Error: " + linked + " not found\n", 1},
        {"the alias file", linked, user_path, linked, "Error: " + linked + " not found\n", 1},
        {"a message", in_area("2.MSG"), user_path, aliases, returned_message_line("Stranger"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(in_area("1.MSG"), stranger);
        ASSERT_EQ(::symlink(terminal.path().c_str(), c.link.c_str()), 0);
        const RunResult result = run_program(DAEMON_PATH, {"-u" + c.user_file, "-a" + c.alias_file},
                                             area(), {.new_session = true});
        EXPECT_FALSE(terminal.was_opened());
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, c.status);
        ::unlink(c.link.c_str());
    }
}

TEST_F(HostileArea, NoNameSwappedAtItsOpenMakesTheDaemonOpenADeviceOrAFifo)
{
    // Another user who may write where a file lies puts a link to a
    // terminal, or a fifo, in its place at the very moment the daemon opens
    // it, after any look the daemon took at the name: strace holds each
    // open of that name back a moment, and the name is swapped then. The
    // terminal and the fifo must never be opened, and the daemon passes the
    // file over as what it is now. Another user may make a message's name
    // in an area that all or its group may write, or that is that user's;
    // in an area that only the daemon's user (and root) may write, nobody
    // else can, and what they swap in is passed over all the same.
    if (!strace_available())
        GTEST_SKIP() << "needs strace, to hold the daemon's opens back";
    const PseudoTerminal terminal;
    const std::string user_path = dir / "USER.BBS";
    const std::string alias_path = dir / "ALIASES.BBS";
    const std::string aliases = "\"Joe Random\" \"Joe\"\r\n";
    const std::string lock = in_area(".fidomail-lock");
    const std::string fifo = dir / "fifo";
    const std::string link = dir / "link";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const OpenWatch fifo_opens(fifo);
    ASSERT_EQ(::symlink(terminal.path().c_str(), link.c_str()), 0);
    const struct {
        const char* what;
        std::string name;    // swapped at its open
        std::string opened;  // the name as the daemon opens it
        int open;            // that open, counted from 1
        std::string swapped_in;
        std::string out;
        int status;
        unsigned area_mode = 0777;
        bool nobodys_area = false;  // else the daemon's user's
    } cases[] = {
        {"the user file at start", user_path, user_path, 1, link,
         "Error: " + user_path + " not found\n", 1},
        {"the user file at a look-up", user_path, user_path, 2, link,
         "Error: " + user_path + " not found\n", 0},
        {"the alias file", alias_path, alias_path, 1, link, "Error: " + alias_path + " not found\n",
         1},
        {"a message", in_area("1.MSG"), "1.MSG", 1, fifo, "", 0},
        {"a message, the area's group may write", in_area("1.MSG"), "1.MSG", 1, fifo, "", 0, 0775},
        {"a message, another user's area", in_area("1.MSG"), "1.MSG", 1, fifo, "", 0, 0755, true},
        // The first open makes a new lock file, where one is already.
        {"the lock file", lock, ".fidomail-lock", 2, fifo,
         "Warning: .fidomail-lock is not a regular file, the pass runs without the lock\n"
             + returned_message_line("Stranger"),
         0},
        {"a link as a message, an area of the daemon's user alone", in_area("1.MSG"), "1.MSG", 1,
         link, "", 0, 0755},
        // Last: the fifo's watch sees every open since it began.
        {"a message, an area of the daemon's user alone", in_area("1.MSG"), "1.MSG", 1, fifo, "", 0,
         0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(user_path, user_file(users));
        write_file(alias_path, aliases);
        write_file(in_area("1.MSG"), stranger);
        write_file(lock, "");
        ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
        if (c.nobodys_area && !running_as_root())
            continue;  // giving the area away takes root
        ASSERT_EQ(
            ::chown(area().c_str(), c.nobodys_area ? nobody : ::getuid(), static_cast<gid_t>(-1)),
            0);
        ASSERT_EQ(::chmod(area().c_str(), c.area_mode), 0);
        // The swapped-in name goes back to its place for the next case.
        const std::string kept = c.swapped_in + ".kept";
        ASSERT_EQ(::link(c.swapped_in.c_str(), kept.c_str()), 0);

        TracedRun daemon(
            DAEMON_PATH, {"-u" + user_path, "-a" + alias_path}, area(),
            {"-P", c.opened, "-e", "trace=openat", "-e", "inject=openat:delay_enter=100000"});
        for (int open = 1; open <= c.open; ++open)
            ASSERT_NE(daemon.wait_for("openat("), "") << "open " << open << " never came";
        ASSERT_EQ(::rename(c.swapped_in.c_str(), c.name.c_str()), 0);
        const RunResult result = daemon.finish();
        ASSERT_EQ(::rename(kept.c_str(), c.swapped_in.c_str()), 0);

        EXPECT_FALSE(terminal.was_opened());
        if (c.area_mode != 0755 || c.nobodys_area) {
            EXPECT_FALSE(fifo_opens.was_opened());
        }
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, c.status);
        ::unlink(c.name.c_str());
    }
}

// Every extended attribute of `path` that root can read, with its value:
// the access ACL (system.posix_acl_access) among them.
std::map<std::string, std::string> attributes_of(const std::string& path)
{
    std::map<std::string, std::string> attributes;
    std::string names(65536, '\0');
    const ssize_t size = ::listxattr(path.c_str(), names.data(), names.size());
    if (size < 0)
        throw std::runtime_error("listxattr failed");
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const std::string name = names.c_str() + at;
        std::string value(65536, '\0');
        const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (got < 0)
            throw std::runtime_error("getxattr failed");
        value.resize(static_cast<std::size_t>(got));
        attributes[name] = value;
    }
    return attributes;
}

// Whether "nobody" may open `path` to read it.
bool nobody_may_read(const std::string& path)
{
    return in_child(
               [&] {
                   const int fd = ::open(path.c_str(), O_RDONLY);
                   return fd >= 0 ? 0 : errno == EACCES ? 1 : 2;
               },
               true)
           == 0;
}

class AreaWithAccessLists : public HostileArea {
protected:
    void SetUp() override
    {
        if (!running_as_root())
            GTEST_SKIP() << "needs root, to give files to other users and read as nobody";
        HostileArea::SetUp();
        if (std::system("command -v setfacl >/dev/null") != 0)
            GTEST_SKIP() << "setfacl (the acl package) is not installed";
        if (!setfacl("-m u:nobody:r " + in_area("1.MSG")) || !setfacl("-b " + in_area("1.MSG")))
            GTEST_SKIP() << "the file system of the temporary directory has no ACLs";
    }
    static bool setfacl(const std::string& args)
    {
        return std::system(("setfacl " + args + " 2>/dev/null").c_str()) == 0;
    }
};

TEST_F(AreaWithAccessLists, ARewriteKeepsTheMessagesACLAndAttributes)
{
    const std::string message = in_area("1.MSG");
    const struct {
        const char* what;
        std::function<bool()> give;
        bool nobody_reads;
    } cases[] = {
        {"one user may read it, its group may not",
         [&] { return setfacl("-m u:nobody:r,g::---,o::--- " + message); }, true},
        {"attributes of a user's and of root's",
         [&] {
             return ::setxattr(message.c_str(), "user.origin", "tosser", 6, 0) == 0
                    && ::setxattr(message.c_str(), "trusted.checked", "\x01\x00", 2, 0) == 0;
         },
         true},
    };
    // Another user's message, and one of the daemon's own user and group.
    for (const unsigned owner : {4242u, 0u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", owner " + std::to_string(owner));
            write_file(message, stranger);
            ASSERT_EQ(::chown(message.c_str(), owner, owner == 0 ? 0 : 4243), 0);
            ASSERT_EQ(::chmod(message.c_str(), 0644), 0);
            ASSERT_TRUE(c.give());
            const auto attributes = attributes_of(message);
            const unsigned mode = mode_of(message);

            const RunResult result = run_daemon();
            EXPECT_EQ(result.out, returned_message_line("Stranger"));
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(read_file(message), returned_message(stranger));
            EXPECT_EQ(attributes_of(message), attributes);
            EXPECT_EQ(mode_of(message), mode);
            EXPECT_EQ(nobody_may_read(message), c.nobody_reads);
            struct stat status {};
            EXPECT_EQ(::lstat(message.c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, owner);
            EXPECT_EQ(status.st_gid, owner == 0 ? 0u : 4243u);
            ::unlink(message.c_str());
        }
    }
}

TEST_F(AreaWithAccessLists, ADirectorysDefaultACLOpensNoRewrittenMessage)
{
    // The area's default ACL lets "nobody" read every new file, but not a
    // message of 0640 that came before it: its rewrite mustn't change that,
    // another user's message or one of the daemon's own user and group.
    const std::string message = in_area("1.MSG");
    ASSERT_TRUE(setfacl("-d -m u:nobody:r " + area()));
    for (const unsigned owner : {4242u, 0u}) {
        SCOPED_TRACE("owner " + std::to_string(owner));
        write_file(message, stranger);
        ASSERT_TRUE(setfacl("-b " + message));  // it came before the default ACL
        ASSERT_EQ(::chown(message.c_str(), owner, owner == 0 ? 0 : 4243), 0);
        ASSERT_EQ(::chmod(message.c_str(), 0640), 0);
        ASSERT_FALSE(nobody_may_read(message));

        const RunResult result = run_daemon();
        EXPECT_EQ(result.out, returned_message_line("Stranger"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(message), returned_message(stranger));
        EXPECT_EQ(attributes_of(message), (std::map<std::string, std::string>{}));
        EXPECT_EQ(mode_of(message), 0640u);
        EXPECT_FALSE(nobody_may_read(message));
        ::unlink(message.c_str());
    }
}

// A small file system of its own, mounted on `path` while the object lives:
// ext4 with 1 KiB blocks on a loop device, or a tmpfs of a few inodes;
// mounted() is false, with why(), where it can't be had.
class SmallDisk {
public:
    SmallDisk(const TempDir& dir, const std::string& path, const std::string& kind)
        : path_(path)
    {
        if (!make_directory(path)) {
            why_ = "can't make the mount point";
            return;
        }
        if (kind == "tmpfs") {
            if (::mount("fidomail-test", path.c_str(), "tmpfs", 0, "size=1m,nr_inodes=6") != 0)
                why_ = std::string("tmpfs: ") + std::strerror(errno);
            mounted_ = why_.empty();
            return;
        }
        const std::string image = dir / (kind + ".img");
        const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const bool made = fd >= 0 && ::ftruncate(fd, 16 << 20) == 0;
        if (fd >= 0)
            ::close(fd);
        const std::string commands = "mkfs.ext4 -q -F -b 1024 " + image + " && mount -o loop "
                                     + image + " " + path + " 2>/dev/null";
        if (!made || std::system(("PATH=$PATH:/usr/sbin:/sbin; " + commands).c_str()) != 0)
            why_ = "mkfs.ext4 or a loop device is not to be had";
        mounted_ = why_.empty();
    }
    ~SmallDisk()
    {
        if (mounted_ && ::umount2(path_.c_str(), 0) != 0)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string path_;
    std::string why_;
    bool mounted_ = false;
};

TEST_F(AreaWithAccessLists, EveryAttributeComesOverOrTheRewriteFails)
{
    // On ext4 a file's attributes share the inode's spare bytes and one
    // block: 17 of 40 bytes just fit, but not beside the ACL that a new file
    // inherits from the area's default ACL, which must go first. On a tmpfs
    // of a few inodes, whose attributes share the room the inodes leave, a
    // second copy of them doesn't fit at all: the rewrite fails, and the
    // message keeps its old content and every attribute.
    const struct {
        const char* disk;
        bool default_acl;
        bool stored;
    } cases[] = {
        {"ext4", true, true},
        {"tmpfs", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disk);
        const std::string disk = dir / c.disk;
        const SmallDisk mounted(dir, disk, c.disk);
        if (!mounted.mounted()) {
            ADD_FAILURE() << "no " << c.disk << " here: " << mounted.why();
            continue;
        }
        const std::string message = disk + "/1.MSG";
        write_file(message, stranger);
        // What the daemon makes in the area takes room too, as two files of
        // its size do meanwhile: the attributes fill the rest but for a few.
        const std::string room[] = {disk + "/room-1", disk + "/room-2"};
        for (const std::string& path : room)
            write_file(path, "");
        int count = 0;
        const std::string value(40, 'v');
        for (; count < (c.default_acl ? 17 : 1000); ++count) {
            const std::string name = "user.a" + std::to_string(count);
            if (::setxattr(message.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
                break;
        }
        if (c.default_acl) {
            ASSERT_EQ(count, 17);
            ASSERT_TRUE(setfacl("-d -m u:nobody:r " + disk));
        } else {
            ASSERT_GT(count, 4);
            for (int removed = 1; removed <= 2; ++removed)
                ASSERT_EQ(::removexattr(message.c_str(),
                                        ("user.a" + std::to_string(count - removed)).c_str()),
                          0);
        }
        for (const std::string& path : room)
            ASSERT_EQ(::unlink(path.c_str()), 0);
        const auto attributes = attributes_of(message);

        const RunResult result = run_program(DAEMON_PATH, {"-u" + dir / "USER.BBS", "-a"}, disk);
        EXPECT_EQ(result.out, returned_message_line("Stranger")
                                  + (c.stored ? "" : "Cannot reopen 1.MSG for write!\n"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(message), c.stored ? returned_message(stranger) : stranger);
        EXPECT_EQ(attributes_of(message), attributes);
        std::vector<std::string> names = directory_names(disk);
        names.erase(std::remove(names.begin(), names.end(), "lost+found"), names.end());
        EXPECT_EQ(names, std::vector<std::string>{"1.MSG"});
    }
}

}  // namespace
