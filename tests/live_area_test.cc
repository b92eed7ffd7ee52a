// The daemon in a live message area: other programs write, mark, remove and
// replace messages and save the user file while the pass runs. Each test
// runs real processes and makes the other program's moment certain: it
// waits for the daemon to reach a file (inotify), stops the daemon there,
// does its work, and lets it go on.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"
#include "traced_run.h"

namespace {

const std::vector<std::string> users = {"Sysop", "Joe Random", "Ann Other"};

std::string returned_line(const std::string& addressee)
{
    return "-mail to \"" + addressee + "\" returned to sender\n";
}

std::string cannot_reopen_line(const std::string& name)
{
    return "Cannot reopen " + name + " for write!\n";
}

std::string being_written_line(const std::string& name)
{
    return "Warning: " + name + " is being written by another program, left alone\n";
}

// A user file long enough that a look-up of a stranger takes a while, with
// the known users at its end.
std::string long_user_file()
{
    std::vector<std::string> names;
    for (int i = 0; i < 100000; ++i)
        names.push_back("Former User " + std::to_string(i));
    names.insert(names.end(), users.begin(), users.end());
    return user_file(names);
}

ino_t inode_of(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The daemon started in the background.
struct Running {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

struct SpawnOptions {
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t open_file_limit = RLIM_INFINITY;
    // A program that runs the daemon, with its arguments before the
    // daemon's path (strace, to slow a call down).
    std::vector<std::string> runner = {};
};

Running start_daemon(const std::vector<std::string>& args, const std::string& directory,
                     SpawnOptions options = {})
{
    int out_pipe[2];
    if (::pipe(out_pipe) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    for (const std::string& word : options.runner)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(const_cast<char*>(DAEMON_PATH));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::close(out_pipe[0]);
        std::signal(SIGXFSZ, SIG_DFL);
        if (options.file_size_limit != RLIM_INFINITY) {
            const rlimit limit{options.file_size_limit, options.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(124);
        }
        if (options.open_file_limit != RLIM_INFINITY) {
            const rlimit limit{options.open_file_limit, options.open_file_limit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(124);
        }
        if (::chdir(directory.c_str()) != 0)
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    return {pid, out_pipe[0]};
}

RunResult finish(Running& running)
{
    RunResult result;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(running.out, chunk, sizeof chunk);
        if (got > 0)
            result.out.append(chunk, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(running.out);
    int status = 0;
    while (::waitpid(running.pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// The events of `mask` in `directory`. Each wait takes at most 10 seconds
// and returns the name of the file the event came from, or "" when none
// came.
class Watch {
public:
    Watch(const std::string& directory, std::uint32_t mask)
        : fd_(::inotify_init1(IN_CLOEXEC))
        , directory_(directory)
    {
        if (fd_ < 0 || ::inotify_add_watch(fd_, directory.c_str(), mask) < 0)
            throw std::runtime_error("inotify failed");
    }
    ~Watch() { ::close(fd_); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The name of the next event's file, whatever it is; "" when none came.
    std::string wait_for_any() { return next_event(""); }

    // The next event on the file `name`, or on any *.MSG file when "".
    std::string wait_for(const std::string& name)
    {
        return next_event(name.empty() ? "*.MSG" : name);
    }

private:
    std::string next_event(const std::string& name)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        alignas(inotify_event) char buffer[64 * 1024];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const std::string found = event->len ? event->name : "";
                const bool is_message =
                    found.size() > 4 && found.substr(found.size() - 4) == ".MSG";
                if ((name.empty() && !found.empty()) || (name == "*.MSG" && is_message)
                    || found == name)
                    return found;
            }
        }
        return "";
    }

    int fd_;
    std::string directory_;
};

// Waits, at most 10 seconds, until some program's open for writing waits
// on a lease, as the kernel lists it.
bool lease_is_breaking()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream locks("/proc/locks");
        const std::string all{std::istreambuf_iterator<char>(locks),
                              std::istreambuf_iterator<char>()};
        if (all.find("BREAKING") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Runs `work` in a child process; returns its pid.
pid_t start_child(const std::function<int()>& work)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(work());
    return pid;
}

int wait_child(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Marks a message read the way a BBS does: its header written in place.
std::string marked_read(std::string message)
{
    message[164] = 9;
    message[165] = 0;
    return message;
}

int mark_read_in_place(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return 1;
    const char times_read[2] = {9, 0};
    const bool ok = ::pwrite(fd, times_read, 2, 164) == 2;
    return ::close(fd) == 0 && ok ? 0 : 2;
}

const std::vector<std::string> no_alias_file = {"-uUSER.BBS", "-a"};

std::string get_in(const TempDir& area, const std::string& name)
{
    return read_file(area / name);
}

class LiveArea : public testing::Test {
protected:
    void SetUp() override { put("USER.BBS", user_file(users)); }
    void put(const std::string& name, const std::string& bytes) { write_file(dir / name, bytes); }
    std::string get(const std::string& name) const { return read_file(dir / name); }
    std::vector<std::string> names() const { return directory_names(dir.path()); }

    TempDir dir;
};

TEST_F(LiveArea, AMessageOpenForWritingIsLeftAloneWhole)
{
    // A tosser that has put down the header of a new message and is still
    // writing its text, and a BBS that has an old message open to mark it
    // read and writes after the pass.
    const std::string incoming = message_file({.to = "Nobody", .text = std::string(3000, 'i')});
    const std::string old = message_file({.to = "Stranger"});
    put("OLD.MSG", old);
    int go[2], ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const std::string new_path = dir / "NEW.MSG", old_path = dir / "OLD.MSG";
    const pid_t writer = start_child([&] {
        const int fresh = ::open(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        const int marking = ::open(old_path.c_str(), O_WRONLY);
        if (fresh < 0 || marking < 0 || ::write(fresh, incoming.data(), 190) != 190)
            return 1;
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1)
            return 2;
        const auto rest = static_cast<ssize_t>(incoming.size() - 190);
        const char times_read[2] = {9, 0};
        if (::write(fresh, incoming.data() + 190, incoming.size() - 190) != rest
            || ::pwrite(marking, times_read, 2, 164) != 2)
            return 3;
        return ::close(fresh) == 0 && ::close(marking) == 0 ? 0 : 4;
    });
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    const RunResult result = run_program(DAEMON_PATH, no_alias_file, dir.path());
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    EXPECT_EQ(wait_child(writer), 0);

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out == being_written_line("NEW.MSG") + being_written_line("OLD.MSG")
                || result.out == being_written_line("OLD.MSG") + being_written_line("NEW.MSG"))
        << result.out;
    EXPECT_EQ(get("NEW.MSG"), incoming);
    EXPECT_EQ(get("OLD.MSG"), marked_read(old));
    EXPECT_EQ(names(), (std::vector<std::string>{"NEW.MSG", "OLD.MSG", "USER.BBS"}));
}

// What another program does to 1.MSG while the daemon, stopped, holds it
// between its read and its rewrite.
struct Interference {
    const char* what;
    std::function<void(const TempDir&)> act;      // with the daemon stopped
    std::function<bool(const TempDir&)> blocked;  // waits for the act to take hold
};

TEST_F(LiveArea, AMessageChangedAfterTheReadIsNotRewritten)
{
    const std::string original = message_file({.to = "Nobody"});
    const std::string other = message_file({.from = "Tosser", .to = "Sysop", .text = "New mail"});
    pid_t marker = -1;
    const Interference cases[] = {
        {"removed", [](const TempDir& d) { ::unlink((d / "1.MSG").c_str()); }, nullptr},
        {"replaced by another message",
         [&](const TempDir& d) {
             write_file(d / "incoming.tmp", other);
             ::rename((d / "incoming.tmp").c_str(), (d / "1.MSG").c_str());
         },
         nullptr},
        {"marked read in place",
         [&](const TempDir& d) {
             const std::string path = d / "1.MSG";
             marker = start_child([path] { return mark_read_in_place(path); });
         },
         [](const TempDir&) { return lease_is_breaking(); }},
        // A change of rights alone, which no lease sees: the rewrite would
        // give the message its old mode back.
        {"made private by the sysop",
         [](const TempDir& d) { ::chmod((d / "1.MSG").c_str(), 0600); }, nullptr},
        // The daemon lets go of the message while it waits for the user
        // file to settle, and holds it anew for the rewrite.
        {"removed while the user file, saved just now, settles",
         [](const TempDir& d) {
             ::utimensat(AT_FDCWD, (d / "USER.BBS").c_str(), nullptr, 0);
             ::unlink((d / "1.MSG").c_str());
         },
         nullptr},
    };
    const std::string expected_after[] = {"", other, marked_read(original), original, ""};

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Interference& c = cases[i];
        SCOPED_TRACE(c.what);
        // On a loaded machine the stop may come after the daemon's rewrite;
        // such a try shows nothing and is made again in a fresh area.
        bool stopped_in_time = false;
        for (int attempt = 0; attempt < 5 && !stopped_in_time; ++attempt) {
            TempDir area;
            write_file(area / "USER.BBS", long_user_file());
            write_file(area / "1.MSG", original);
            const ino_t read_inode = inode_of(area / "1.MSG");
            marker = -1;

            Watch watch(area.path(), IN_ACCESS);
            Running daemon = start_daemon(no_alias_file, area.path());
            ASSERT_EQ(watch.wait_for("1.MSG"), "1.MSG");
            ::kill(daemon.pid, SIGSTOP);
            // The daemon is in its look-up of the user file now, long
            // before its rewrite.
            stopped_in_time = inode_of(area / "1.MSG") == read_inode;
            if (!stopped_in_time) {
                ::kill(daemon.pid, SIGCONT);
                finish(daemon);
                continue;
            }
            c.act(area);
            if (c.blocked) {
                EXPECT_TRUE(c.blocked(area));
            }
            ::kill(daemon.pid, SIGCONT);
            const RunResult result = finish(daemon);
            if (marker > 0) {
                EXPECT_EQ(wait_child(marker), 0);
            }

            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, returned_line("Nobody") + cannot_reopen_line("1.MSG"));
            if (expected_after[i].empty()) {
                EXPECT_FALSE(file_exists(area / "1.MSG"));
                EXPECT_EQ(directory_names(area.path()), (std::vector<std::string>{"USER.BBS"}));
            } else {
                EXPECT_EQ(read_file(area / "1.MSG"), expected_after[i]);
                EXPECT_EQ(directory_names(area.path()),
                          (std::vector<std::string>{"1.MSG", "USER.BBS"}));
            }
        }
        EXPECT_TRUE(stopped_in_time) << "the daemon was never stopped before its rewrite";
    }
}

// The inodes of the files that some process holds a lease on now.
std::vector<ino_t> leased_inodes()
{
    std::vector<ino_t> inodes;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("LEASE") == std::string::npos || line.find("->") != std::string::npos)
            continue;
        // "1: LEASE  ACTIVE    READ 7385 fe:00:10952881 0 EOF"
        std::istringstream fields(line);
        std::string number, kind, state, type, pid, device;
        fields >> number >> kind >> state >> type >> pid >> device;
        inodes.push_back(static_cast<ino_t>(std::stoull(device.substr(device.rfind(':') + 1))));
    }
    return inodes;
}

TEST_F(LiveArea, AMarkThatMadeTheSwapGoBackSurvivesASwapBackThatFails)
{
    // The BBS opens 1.MSG to mark it read while the daemon syncs the
    // message's new content (strace holds the sync back): its open waits
    // for the daemon's lease, so the daemon swaps the names back after its
    // swap. strace makes that swap back fail with an I/O error. The BBS's
    // mark must land under the message's name; or, where putting it back
    // fails too, in a file beside it that the line names and no run
    // removes.
    if (!strace_available())
        GTEST_SKIP() << "needs strace, to hold the sync back and fail the swap back";
    const std::string original = message_file({.to = "Stranger"});
    const struct {
        const char* what;
        std::string fail_also;  // a further inject, or ""
        bool put_back;
    } cases[] = {
        {"put back", "", true},
        {"kept beside it", "inject=rename:error=EIO", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir area;
        write_file(area / "USER.BBS", user_file(users));
        write_file(area / "1.MSG", original);
        std::vector<std::string> options = {
            "-e", "trace=fdatasync,io_uring_enter,renameat2,rename",
            "-e", "inject=fdatasync,io_uring_enter:delay_exit=300000",
            "-e", "inject=renameat2:error=EIO:when=2"};
        if (!c.fail_also.empty())
            options.insert(options.end(), {"-e", c.fail_also});
        TracedRun daemon(DAEMON_PATH, no_alias_file, area.path(), options);
        ASSERT_NE(daemon.wait_for_any({"fdatasync(", "io_uring_enter("}), "");
        const std::string path = area / "1.MSG";
        const pid_t marker = start_child([path] { return mark_read_in_place(path); });
        EXPECT_TRUE(lease_is_breaking());
        const RunResult result = daemon.finish();
        EXPECT_EQ(wait_child(marker), 0);

        EXPECT_EQ(result.status, 0);
        std::vector<std::string> kept;
        for (const std::string& name : directory_names(area.path())) {
            if (name != "1.MSG" && name != "USER.BBS")
                kept.push_back(name);
        }
        if (c.put_back) {
            EXPECT_EQ(result.out, returned_line("Stranger") + cannot_reopen_line("1.MSG"));
            EXPECT_EQ(get_in(area, "1.MSG"), marked_read(original));
            EXPECT_EQ(kept, std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(kept.size(), 1u) << result.out;
        EXPECT_TRUE(kept[0].starts_with("1.MSG.kept-")) << kept[0];
        EXPECT_EQ(result.out, returned_line("Stranger")
                                  + "Error: 1.MSG holds the daemon's "
                                    "rewrite, the version another program "
                                    "wrote is kept as "
                                  + kept[0] + "\n");
        EXPECT_EQ(get_in(area, "1.MSG"), returned_message(original));
        EXPECT_EQ(get_in(area, kept[0]), marked_read(original));
    }
}

TEST_F(LiveArea, AGroupedRewriteThatFailsIsReportedInItsPlace)
{
    // The daemon's rewrites wait in a group for one sync. Stopped once it
    // has written its first new content, every message it holds then is
    // marked read by the BBS, whose writes wait for the daemon: those
    // rewrites must fail, each line right behind its message's, and the
    // marks must land.
    put("USER.BBS", long_user_file());
    std::map<std::string, std::string> originals;
    for (int i = 1; i <= 12; ++i) {
        const std::string name = std::to_string(i) + ".MSG";
        originals[name] = message_file({.to = "Stranger " + std::to_string(i), .text = name});
        put(name, originals[name]);
    }
    Watch watch(dir.path(), IN_MODIFY);
    Running daemon = start_daemon(no_alias_file, dir.path());
    std::string written;
    while (!(written = watch.wait_for_any()).empty() && !written.starts_with(".rewrite-")) {
    }
    ASSERT_NE(written, "");
    ::kill(daemon.pid, SIGSTOP);
    std::vector<std::string> marked;
    std::vector<pid_t> markers;
    const std::vector<ino_t> leased = leased_inodes();
    for (const auto& [name, bytes] : originals) {
        if (std::find(leased.begin(), leased.end(), inode_of(dir / name)) == leased.end())
            continue;
        marked.push_back(name);
        const std::string path = dir / name;
        markers.push_back(start_child([path] { return mark_read_in_place(path); }));
    }
    ASSERT_FALSE(marked.empty());
    EXPECT_TRUE(lease_is_breaking());
    ::kill(daemon.pid, SIGCONT);
    const RunResult result = finish(daemon);
    for (pid_t marker : markers)
        EXPECT_EQ(wait_child(marker), 0);

    EXPECT_EQ(result.status, 0);
    std::istringstream lines(result.out);
    std::size_t returned_count = 0;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(line.starts_with("-mail to \"Stranger ")) << result.out;
        const std::string number = line.substr(19, line.find('"', 19) - 19);
        const std::string name = number + ".MSG";
        ++returned_count;
        if (std::find(marked.begin(), marked.end(), name) == marked.end())
            continue;
        std::string next;
        ASSERT_TRUE(std::getline(lines, next)) << result.out;
        EXPECT_EQ(next + "\n", cannot_reopen_line(name)) << result.out;
    }
    EXPECT_EQ(returned_count, originals.size());
    for (const auto& [name, bytes] : originals) {
        SCOPED_TRACE(name);
        if (std::find(marked.begin(), marked.end(), name) != marked.end())
            EXPECT_EQ(get(name), marked_read(bytes));
        else
            EXPECT_NE(get(name), bytes);
    }
}

TEST_F(LiveArea, AUserFileBeingSavedTurnsNoUserIntoAStranger)
{
    // The BBS saves USER.BBS by emptying it and writing it anew, slowly.
    // The users are at the end of a long file, so each look-up takes a
    // while and most of them come after the file was emptied.
    const std::string full = long_user_file();
    put("USER.BBS", full);
    std::vector<std::string> messages;
    for (int i = 1; i <= 5; ++i) {
        const std::string name = std::to_string(i) + ".MSG";
        put(name, message_file({.to = users[i % users.size()], .text = name}));
        messages.push_back(name);
    }
    Watch watch(dir.path(), IN_ACCESS);
    Running daemon = start_daemon(no_alias_file, dir.path());
    ASSERT_NE(watch.wait_for(""), "");  // the first message is read: the pass has begun
    ::kill(daemon.pid, SIGSTOP);
    ::truncate((dir / "USER.BBS").c_str(), 0);
    ::kill(daemon.pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string path = dir / "USER.BBS";
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, full.data(), full.size()), static_cast<ssize_t>(full.size()));
    ::close(fd);
    const RunResult result = finish(daemon);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(get(messages[i - 1]),
                  message_file({.to = users[i % users.size()], .text = messages[i - 1]}));
}

TEST_F(LiveArea, AUserFileSavedAnewBetweenTwoLookUpsIsReadAnew)
{
    // The sysop's tool saves USER.BBS as a new file that it renames over
    // the old one, with a new user, between two look-ups of a pass: the
    // second look-up must read the new file, not the one it read before.
    if (!strace_available())
        GTEST_SKIP() << "needs strace, to hold the daemon between its look-ups";
    put("1.MSG", "");
    put("2.MSG", "");
    // The first listed is to a user of both files, the second to the new one.
    std::vector<std::string> listed;
    for (const std::string& name : listed_names(dir.path())) {
        if (name.ends_with(".MSG"))
            listed.push_back(name);
    }
    ASSERT_EQ(listed.size(), 2u);
    const std::string to_sysop = message_file({.to = "Sysop"});
    const std::string to_new_user = message_file({.to = "New User"});
    put(listed[0], to_sysop);
    put(listed[1], to_new_user);

    TracedRun daemon(
        DAEMON_PATH, no_alias_file, dir.path(),
        {"-P", listed[1], "-e", "trace=openat", "-e", "inject=openat:delay_enter=300000"});
    ASSERT_NE(daemon.wait_for("openat("), "") << "the second message was never opened";
    put("USER.BBS.new", user_file({"Sysop", "Joe Random", "New User"}));
    ASSERT_EQ(::rename((dir / "USER.BBS.new").c_str(), (dir / "USER.BBS").c_str()), 0);
    const RunResult result = daemon.finish();

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get(listed[0]), to_sysop);
    EXPECT_EQ(get(listed[1]), to_new_user);
}

TEST_F(LiveArea, AUserFileThatDoesntSettleLeavesTheMailForTheNextRun)
{
    // Another program keeps saving USER.BBS, cut and whole by turns, all
    // through the pass: no answer from it is one to send mail back on.
    const std::string whole = user_file(users);
    const std::string original = message_file({.to = "Nobody"});
    put("1.MSG", original);
    const std::string path = dir / "USER.BBS";
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t saver = start_child([&] {
        ::close(stop[1]);
        for (int round = 0;; ++round) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
            const std::string& bytes = round % 2 ? whole : whole.substr(0, 180);
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) < 0 || ::close(fd) != 0)
                return 1;
            pollfd stopped{stop[0], POLLIN, 0};
            if (::poll(&stopped, 1, 100) > 0)
                return 0;
        }
    });
    ::close(stop[0]);
    const RunResult result = run_program(DAEMON_PATH, no_alias_file, dir.path());
    ::close(stop[1]);
    EXPECT_EQ(wait_child(saver), 0);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "Warning: USER.BBS is being written by another program, 1.MSG left alone\n");
    EXPECT_EQ(get("1.MSG"), original);
}

TEST_F(LiveArea, AUserFileHalfSavedWhenThePassBeginsIsWaitedFor)
{
    // The sysop's tool has emptied USER.BBS and written its first record
    // when cron starts the daemon; the rest comes a second later.
    const std::string whole = user_file(users);
    const std::string path = dir / "USER.BBS";
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, whole.data(), 180), 180);
    std::map<std::string, std::string> originals;
    for (std::size_t i = 1; i < users.size(); ++i) {
        const std::string name = std::to_string(i) + ".MSG";
        originals[name] = message_file({.to = users[i], .text = name});
        put(name, originals[name]);
    }
    Running daemon = start_daemon(no_alias_file, dir.path());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto rest = static_cast<ssize_t>(whole.size() - 180);
    ASSERT_EQ(::write(fd, whole.data() + 180, whole.size() - 180), rest);
    ::close(fd);
    const RunResult result = finish(daemon);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    for (const auto& [name, bytes] : originals)
        EXPECT_EQ(get(name), bytes) << name;
}

TEST_F(LiveArea, AUserFileWrittenJustOverASecondAgoIsWaitedFor)
{
    // The sysop's tool wrote the first record of USER.BBS 1.05 seconds
    // before the pass, and saves the file whole once the daemon has read it
    // and waits: a file settles 2 seconds after its last write, to the
    // nanosecond. The last write falls late in its second (at .99), so that
    // a time cut to the second would have settled it already.
    const std::string whole = user_file(users);
    const std::string path = dir / "USER.BBS";
    put("USER.BBS", whole.substr(0, 180));
    const std::string to_user = message_file({.to = "Joe Random"});
    put("1.MSG", to_user);
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Just past a whole second: the write at .99 of the second before the
    // last is then 1.05 seconds ago.
    const long past_second = 40 * 1000000L;
    std::this_thread::sleep_for(std::chrono::nanoseconds(
        (now.tv_nsec <= past_second ? 0 : 1000000000L) + past_second - now.tv_nsec));
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec written[2] = {{now.tv_sec - 2, 990000000}, {now.tv_sec - 2, 990000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), written, 0), 0);

    Watch let_go(dir.path(), IN_CLOSE_NOWRITE);
    Running daemon = start_daemon(no_alias_file, dir.path());
    EXPECT_EQ(let_go.wait_for("1.MSG"), "1.MSG") << "the daemon never waited for the user file";
    put("USER.BBS", whole);
    const RunResult result = finish(daemon);

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("1.MSG"), to_user);
}

TEST_F(LiveArea, AUserFileUnderAnotherProgramsWriteLeaseIsWaitedFor)
{
    // A file server has lent USER.BBS to a client (an oplock; here a write
    // lease): a reader's open is refused until the client gives it back,
    // which it does 300 ms after the daemon's open broke the lease. The
    // daemon waits for it as for a file being saved.
    const std::string to_stranger = message_file({.to = "Nobody"});
    const std::string to_known = message_file({.to = "Sysop"});
    put("1.MSG", to_stranger);
    put("2.MSG", to_known);
    const std::string path = dir / "USER.BBS";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t server = start_child([&] {
        std::signal(SIGIO, SIG_IGN);
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
            return 1;
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1)
            return 2;
        for (int i = 0; i < 1000 && ::fcntl(fd, F_GETLEASE) == F_WRLCK; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::fcntl(fd, F_GETLEASE) == F_WRLCK)
            return 3;  // nobody broke the lease
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return ::fcntl(fd, F_SETLEASE, F_UNLCK) == 0 && ::close(fd) == 0 ? 0 : 4;
    });
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "no write lease on the user file";
    const RunResult result = run_program(DAEMON_PATH, no_alias_file, dir.path());
    EXPECT_EQ(wait_child(server), 0);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, returned_line("Nobody"));
    EXPECT_EQ(get("1.MSG"), returned_message(to_stranger));
    EXPECT_EQ(get("2.MSG"), to_known);
}

TEST_F(LiveArea, AUserFileHeldOpenForWritingIsStillUsed)
{
    // A BBS with a caller online keeps the user file open for writing.
    const std::string path = dir / "USER.BBS";
    const int held = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    const std::string to_stranger = message_file({.to = "Nobody"});
    const std::string to_known = message_file({.to = "Sysop"});
    put("1.MSG", to_stranger);
    put("2.MSG", to_known);
    const RunResult result = run_program(DAEMON_PATH, no_alias_file, dir.path());
    ::close(held);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, returned_line("Nobody"));
    EXPECT_NE(get("1.MSG"), to_stranger);
    EXPECT_EQ(get("2.MSG"), to_known);
}

TEST_F(LiveArea, AWriteOverTheFileSizeLimitFailsAndThePassGoesOn)
{
    // A returned message grows by its notice: with room for 400 bytes, the
    // short one fits, the long one doesn't.
    const std::string long_one = message_file({.to = "Nobody", .text = std::string(300, 'x')});
    const std::string short_one = message_file({.to = "Nobody", .text = "Hi"});
    put("LONG.MSG", long_one);
    put("SHORT.MSG", short_one);
    Running daemon = start_daemon(no_alias_file, dir.path(), {.file_size_limit = 400});
    const RunResult result = finish(daemon);

    EXPECT_EQ(result.status, 0);
    const std::string long_lines = returned_line("Nobody") + cannot_reopen_line("LONG.MSG");
    const std::string short_lines = returned_line("Nobody");
    EXPECT_TRUE(result.out == long_lines + short_lines || result.out == short_lines + long_lines)
        << result.out;
    EXPECT_EQ(get("LONG.MSG"), long_one);
    EXPECT_LE(get("SHORT.MSG").size(), 400u);
    EXPECT_NE(get("SHORT.MSG"), short_one);
    EXPECT_EQ(names(), (std::vector<std::string>{"LONG.MSG", "SHORT.MSG", "USER.BBS"}));
}

TEST_F(LiveArea, ADirectoryThatCantBeListedEndsTheRun)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to drop to another user";
    // Nobody may enter the directory but not list it.
    const std::string original = message_file({.to = "Nobody"});
    ASSERT_EQ(::mkdir((dir / "area").c_str(), 0755), 0);
    write_file(dir / "area/1.MSG", original);
    ASSERT_EQ(::chmod((dir / "area").c_str(), 0311), 0);
    const RunResult result = run_program(DAEMON_PATH, {"-u" + dir / "USER.BBS", "-a"}, dir / "area",
                                         {.as_nobody = true});
    // Nor can it make the lock file there.
    EXPECT_EQ(result.out, "Warning: Cannot lock this directory with .fidomail-lock, the pass runs "
                          "without the lock\nError: Cannot read the current directory\n");
    EXPECT_EQ(result.status, 1);
    ::chmod((dir / "area").c_str(), 0755);
    EXPECT_EQ(read_file(dir / "area/1.MSG"), original);
}

TEST_F(LiveArea, ANameThatIsNoLongerARegularFileIsPassedOverSilently)
{
    // The search has listed four regular files; while the daemon reads the
    // first, the other three become a link, a fifo and a directory.
    const std::string bait = message_file({.to = "Nobody"});
    const std::vector<std::string> all = {"A.MSG", "B.MSG", "C.MSG", "D.MSG"};
    put("USER.BBS", long_user_file());  // so each look-up takes a while
    for (const std::string& name : all)
        put(name, message_file({.to = "Sysop"}));
    put("target.dat", bait);
    Watch watch(dir.path(), IN_OPEN);
    Running daemon = start_daemon(no_alias_file, dir.path());
    const std::string first = watch.wait_for("");
    ASSERT_NE(first, "");
    ::kill(daemon.pid, SIGSTOP);
    std::vector<std::string> others;
    for (const std::string& name : all)
        if (name != first)
            others.push_back(name);
    for (const std::string& name : others)
        ::unlink((dir / name).c_str());
    ASSERT_EQ(::symlink("target.dat", (dir / others[0]).c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / others[1]).c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((dir / others[2]).c_str(), 0755), 0);
    ::kill(daemon.pid, SIGCONT);
    const RunResult result = finish(daemon);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(get("target.dat"), bait);
}

TEST_F(LiveArea, AnAreaTooLargeForMemoryEndsTheRunWithALine)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    // Long names, so the names of the area take far more than the memory
    // limit leaves the daemon.
    const std::string original = message_file({.to = "Nobody"});
    const std::string stem(240, 'n');
    for (int i = 0; i < 40000; ++i) {
        const std::string name = dir / (stem + std::to_string(i) + ".MSG");
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    put("1.MSG", original);
    const RunResult result =
        run_program(DAEMON_PATH, no_alias_file, dir.path(), {.memory_limit = 12u << 20});
    EXPECT_EQ(result.out, "Error: Not enough memory to read the current directory\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(get("1.MSG"), original);
#endif
}

TEST_F(LiveArea, WithoutALeaseAMessageStillBeingWrittenIsLeftAloneWhole)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run the daemon as another user than the files' owner";
    // The daemon runs as another user than the files' owner, so it gets no
    // lease. A tosser has put down the header and the first part of a new
    // message and writes the rest after the pass.
    const std::string incoming = message_file({.to = "Nobody", .text = std::string(3000, 'i')});
    const std::string old = message_file({.to = "Stranger"});
    put("OLD.MSG", old);
    ASSERT_EQ(::chmod((dir / "OLD.MSG").c_str(), 0666), 0);
    int go[2], ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const std::string new_path = dir / "NEW.MSG";
    const pid_t tosser = start_child([&] {
        const int fresh = ::open(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fresh < 0 || ::fchmod(fresh, 0666) != 0 || ::write(fresh, incoming.data(), 1000) != 1000
            || ::close(fresh) != 0)
            return 1;
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1)
            return 2;
        const int again = ::open(new_path.c_str(), O_WRONLY | O_APPEND);
        const auto rest = static_cast<ssize_t>(incoming.size() - 1000);
        if (again < 0 || ::write(again, incoming.data() + 1000, incoming.size() - 1000) != rest)
            return 3;
        return ::close(again) == 0 ? 0 : 4;
    });
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const RunResult result =
        run_program(DAEMON_PATH, no_alias_file, dir.path(), {.as_nobody = true});
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    EXPECT_EQ(wait_child(tosser), 0);

    EXPECT_EQ(result.status, 0);
    const std::string warning = being_written_line("NEW.MSG");
    const std::string returned = returned_line("Stranger");
    EXPECT_TRUE(result.out == warning + returned || result.out == returned + warning) << result.out;
    EXPECT_EQ(get("NEW.MSG"), incoming);
    EXPECT_EQ(get("OLD.MSG"), returned_message(old));
}

TEST_F(LiveArea, ASecondDaemonWaitsForTheFirst)
{
    // Cron and a BBS event start a daemon each in the same area. The first
    // is stopped in its first look-up; the second must not touch the area
    // until the first has ended.
    put("USER.BBS", long_user_file());
    std::map<std::string, std::string> originals;
    std::string all_returned;
    for (int i = 1; i <= 20; ++i) {
        const std::string name = std::to_string(i) + ".MSG";
        originals[name] = message_file(
            {.from = users[i % users.size()], .to = "Stranger " + std::to_string(i), .text = name});
        put(name, originals[name]);
    }
    Watch watch(dir.path(), IN_ACCESS);
    Running first = start_daemon(no_alias_file, dir.path());
    ASSERT_NE(watch.wait_for(""), "");
    ::kill(first.pid, SIGSTOP);
    Running second = start_daemon(no_alias_file, dir.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    EXPECT_EQ(::waitpid(second.pid, &status, WNOHANG), 0) << "the second daemon didn't wait";
    ::kill(first.pid, SIGCONT);
    const RunResult first_result = finish(first);
    const RunResult second_result = finish(second);

    EXPECT_EQ(first_result.status, 0);
    EXPECT_EQ(second_result.status, 0);
    EXPECT_EQ(second_result.out, "");
    std::istringstream lines(first_result.out + second_result.out);
    std::size_t returned_count = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("-mail to \"Stranger ")) << line;
        ++returned_count;
    }
    EXPECT_EQ(returned_count, originals.size());
    for (const auto& [name, bytes] : originals)
        EXPECT_EQ(get(name), returned_message(bytes)) << name;
}

TEST_F(LiveArea, ADaemonThatGetsTheLockAsTheLastOneEndsKeepsOthersOut)
{
    // A daemon ends: it removes its lock file, then lets go of the lock. A
    // second one that opened the file just before gets the lock on a file
    // that no longer has a name; unless it takes a file under the name
    // anew, a third daemon started now would make a lock of its own and
    // work beside it. strace holds the second daemon's every flock back a
    // second, so the first ends in between.
    if (::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs strace, to hold the daemon's flock back";
    put("1.MSG", message_file({.to = "Stranger"}));
    const std::string lock = dir / ".fidomail-lock";
    const int first = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(first, 0);
    ASSERT_EQ(::flock(first, LOCK_EX | LOCK_NB), 0);
    Watch opened(dir.path(), IN_OPEN);
    // A daemon built with the sanitizers can't look for leaks while traced.
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check =
        "ASAN_OPTIONS=" + std::string(sanitizer_options ? sanitizer_options : "")
        + ":detect_leaks=0";
    Running second =
        start_daemon(no_alias_file, dir.path(),
                     {.runner = {"strace", "-o", "/dev/null", "-E", no_leak_check, "-e",
                                 "trace=flock", "-e", "inject=flock:delay_enter=1000000"}});
    ASSERT_EQ(opened.wait_for(".fidomail-lock"), ".fidomail-lock");
    Watch reading(dir.path(), IN_ACCESS);
    // The daemon has looked at the file it opened and waits in its flock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A user file saved just now keeps the second daemon in its pass, under
    // its lock, for about 2 seconds.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "USER.BBS").c_str(), nullptr, 0), 0);
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    ::close(first);
    ASSERT_EQ(reading.wait_for("1.MSG"), "1.MSG") << "the second daemon never made its pass";

    const int third = ::open(lock.c_str(), O_RDWR);
    EXPECT_GE(third, 0) << "the lock file has no name while the second daemon works";
    if (third >= 0) {
        EXPECT_NE(::flock(third, LOCK_EX | LOCK_NB), 0) << "the lock under the name is free";
        ::close(third);
    }
    const RunResult result = finish(second);
    EXPECT_EQ(result.out, returned_line("Stranger"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"1.MSG", "USER.BBS"}));
}

TEST_F(LiveArea, EveryReturnIsStoredUnderALowLimitOfOpenFiles)
{
    std::map<std::string, std::string> originals;
    for (int i = 1; i <= 100; ++i) {
        const std::string name = std::to_string(i) + ".MSG";
        originals[name] = message_file(
            {.from = users[i % users.size()], .to = "Stranger " + std::to_string(i), .text = name});
        put(name, originals[name]);
    }
    for (const rlim_t limit : {20, 64}) {
        SCOPED_TRACE(limit);
        TempDir area;
        write_file(area / "USER.BBS", user_file(users));
        for (const auto& [name, bytes] : originals)
            write_file(area / name, bytes);
        Running daemon = start_daemon(no_alias_file, area.path(), {.open_file_limit = limit});
        const RunResult result = finish(daemon);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out.find("Cannot"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("Error"), std::string::npos) << result.out;
        for (const auto& [name, bytes] : originals)
            EXPECT_EQ(read_file(area / name), returned_message(bytes)) << name;
    }
}

TEST(KilledPass, LeavesEveryFileWhollyOldOrWhollyNew)
{
    // A few hundred messages to strangers from known users: one complete
    // pass returns each once, and a second pass leaves them all alone.
    TempDir reference;
    std::vector<std::pair<std::string, std::string>> originals;
    for (int i = 1; i <= 300; ++i) {
        const std::string name = std::to_string(i) + ".MSG";
        originals.emplace_back(name,
                               message_file({.from = users[i % users.size()],
                                             .to = "Stranger " + std::to_string(i),
                                             .text = std::string(100 + i * 7, 'a' + i % 26)}));
    }
    const auto lay_out = [&](const TempDir& area) {
        write_file(area / "USER.BBS", user_file(users));
        for (const auto& [name, bytes] : originals)
            write_file(area / name, bytes);
    };
    lay_out(reference);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run_program(DAEMON_PATH, no_alias_file, reference.path()).status, 0);
    const auto full_run = std::chrono::steady_clock::now() - started;
    std::vector<std::string> complete;
    for (const auto& [name, bytes] : originals)
        complete.push_back(read_file(reference / name));

    std::mt19937 random(20261222);
    const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(full_run).count();
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir area;
        lay_out(area);
        Running daemon = start_daemon(no_alias_file, area.path());
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (longest + 1)));
        ::kill(daemon.pid, SIGKILL);
        const RunResult killed = finish(daemon);
        std::size_t returned_count = 0;
        for (std::size_t i = 0; i < originals.size(); ++i) {
            const std::string now = read_file(area / originals[i].first);
            EXPECT_TRUE(now == originals[i].second || now == complete[i]) << originals[i].first;
            returned_count += now == complete[i];
        }
        // Its log names every return it made, but for one it may have been
        // making when it was killed, and none that it didn't make.
        std::size_t lines = 0;
        for (std::size_t at = killed.out.find("-mail to "); at != std::string::npos;
             at = killed.out.find("-mail to ", at + 1))
            ++lines;
        EXPECT_LE(lines, returned_count);
        EXPECT_LE(returned_count, lines + 1);
        EXPECT_TRUE(killed.out.empty() || killed.out.back() == '\n') << "a line cut short";
        for (const std::string& name : directory_names(area.path())) {
            const bool known = name == "USER.BBS" || name.ends_with(".MSG")
                               || name.starts_with(".rewrite-") || name == ".fidomail-lock";
            EXPECT_TRUE(known) << name;
        }
        ASSERT_EQ(run_program(DAEMON_PATH, no_alias_file, area.path()).status, 0);
        for (std::size_t i = 0; i < originals.size(); ++i)
            EXPECT_EQ(read_file(area / originals[i].first), complete[i]) << originals[i].first;
        // What the killed run left is gone after the next one.
        for (const std::string& name : directory_names(area.path()))
            EXPECT_TRUE(name == "USER.BBS" || name.ends_with(".MSG")) << name;
    }
}

}  // namespace
