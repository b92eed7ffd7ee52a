// The daemon in a message area on a FUSE mount (bindfs, a passthrough of
// another directory), while other programs write its files on the far
// side, in the directory behind the mount, as a host writes the files of
// a virtual machine's share or a server those of a network mount. The
// kernel grants the daemon its lease, but no write on the far side breaks
// it: the daemon must trust only the stamps and the time of the last write,
// and leave alone a message still being written.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support.h"
#include "traced_run.h"

namespace {

const std::vector<std::string> users = {"Sysop", "Joe Random", "Ann Other"};
constexpr long fuse_super_magic = 0x65735546;

// A program writing on the far side: it does `first`, says so, waits for
// the word to go on, then does `rest`, each in its own time.
class FarSideWriter {
public:
    FarSideWriter(const std::function<bool()>& first, const std::function<bool()>& rest)
    {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0)
            throw std::runtime_error("pipe failed");
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            char byte = 'r';
            if (!first() || ::write(ready[1], &byte, 1) != 1)
                ::_exit(1);
            if (::read(go[0], &byte, 1) != 1 || !rest())
                ::_exit(2);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char byte = '?';
        ready_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        go_ = go[1];
    }
    ~FarSideWriter()
    {
        if (go_ >= 0)
            finish();
    }
    FarSideWriter(const FarSideWriter&) = delete;
    FarSideWriter& operator=(const FarSideWriter&) = delete;

    bool ready() const { return ready_; }

    // Lets the writer go on and waits until it is done: its exit status.
    int finish()
    {
        (void)!::write(go_, "g", 1);
        ::close(go_);
        go_ = -1;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool ready_ = false;
};

// Writes `bytes` at `offset` of the open file, then pauses as a slow
// program does between its lines.
bool write_slowly(int fd, const std::string& bytes, off_t offset)
{
    const bool ok =
        ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return ok;
}

class FuseArea : public testing::Test {
protected:
    void SetUp() override
    {
        if (!running_as_root())
            GTEST_SKIP() << "needs root to mount a FUSE file system";
        if (std::system("command -v bindfs >/dev/null") != 0)
            GTEST_SKIP() << "bindfs is not installed";
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "this machine has no /dev/fuse";
        ASSERT_EQ(::mkdir(far_side().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(mount_point().c_str(), 0755), 0);
        const std::string mount = "bindfs " + far_side() + " " + mount_point() + " 2>/dev/null";
        struct statfs mounted {};
        if (std::system(mount.c_str()) != 0 || ::statfs(mount_point().c_str(), &mounted) != 0
            || mounted.f_type != fuse_super_magic)
            GTEST_SKIP() << "bindfs can't mount here (no FUSE in this container?)";
        mounted_ = true;
        write_file(dir / "USER.BBS", user_file(users));
    }
    void TearDown() override
    {
        if (mounted_)
            ::umount2(mount_point().c_str(), MNT_DETACH);
    }

    std::string far_side() const { return dir / "far-side"; }
    std::string mount_point() const { return dir / "mount"; }
    RunResult run_daemon_on_mount() const
    {
        return run_program(DAEMON_PATH, {"-u" + dir / "USER.BBS", "-a"}, mount_point());
    }

    TempDir dir;
    bool mounted_ = false;
};

TEST_F(FuseArea, AMessageWrittenOnTheFarSideDuringThePassIsLeftAlone)
{
    // Each writer is at work on the far side while the daemon makes its
    // pass through the mount, and finishes after it: a tosser writing a
    // new message line by line, and a BBS marking an old message read with
    // two writes of its header. Either file, rewritten, would lose what
    // came after the daemon's read.
    const std::string lines[] = {"First line.\r\n", "Second line.\r\n", "Third line.\r\n",
                                 "Fourth line.\r\n"};
    const std::string incoming =
        message_file({.to = "Nobody", .text = lines[0] + lines[1] + lines[2] + lines[3]});
    const std::string old = message_file({.to = "Stranger"});
    std::string marked = old;
    marked[164] = 9;  // times read
    marked[186] = 4;  // the attribute word: received
    const std::string new_path = far_side() + "/NEW.MSG";
    const std::string old_path = far_side() + "/OLD.MSG";
    int fd = -1;
    const struct {
        const char* what;
        std::function<bool()> first;
        std::function<bool()> rest;
        std::string name;
        std::string after;
    } cases[] = {
        {"a tosser writing a new message",
         [&] {
             fd = ::open(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             const std::size_t head = incoming.size() - lines[2].size() - lines[3].size();
             return fd >= 0 && write_slowly(fd, incoming.substr(0, head - lines[1].size()), 0)
                    && write_slowly(fd, lines[1], static_cast<off_t>(head - lines[1].size()));
         },
         [&] {
             const std::size_t head = incoming.size() - lines[2].size() - lines[3].size();
             return write_slowly(fd, lines[2], static_cast<off_t>(head))
                    && write_slowly(fd, lines[3], static_cast<off_t>(head + lines[2].size()))
                    && ::close(fd) == 0;
         },
         "NEW.MSG", incoming},
        {"a BBS marking a message read",
         [&] {
             write_file(old_path, old);
             fd = ::open(old_path.c_str(), O_WRONLY);
             return fd >= 0 && write_slowly(fd, marked.substr(164, 2), 164);
         },
         [&] { return write_slowly(fd, marked.substr(186, 2), 186) && ::close(fd) == 0; },
         "OLD.MSG", marked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FarSideWriter writer(c.first, c.rest);
        ASSERT_TRUE(writer.ready());
        const RunResult result = run_daemon_on_mount();
        EXPECT_EQ(writer.finish(), 0);

        EXPECT_EQ(result.out,
                  "Warning: " + c.name + " is being written by another program, left alone\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(far_side() + "/" + c.name), c.after);
        EXPECT_EQ(directory_names(far_side()), std::vector<std::string>{c.name});
        ::unlink((far_side() + "/" + c.name).c_str());
    }
}

TEST_F(FuseArea, AMarkOnTheFarSideJustBeforeTheSwapIsKept)
{
    // The BBS marks a message read on the far side a moment before the
    // daemon puts its new content in place: while the daemon syncs that
    // content, before its last look at the message; and as it tries to
    // swap the names, which bindfs can't, after that look. The mount
    // answers a plain look from the attributes it kept (for a second, by
    // default), which show the message as it was read. strace holds the
    // daemon's call back, and the mark comes then.
    if (!strace_available())
        GTEST_SKIP() << "needs strace, to hold the daemon's calls back";
    const std::string original = message_file({.from = "Sysop", .to = "Stranger"});
    std::string marked = original;
    marked[164] = 9;
    const struct {
        const char* when;
        std::string name;  // one of its own: the mount keeps what it saw of the last
        std::vector<std::string_view> calls;  // any of them
        std::vector<std::string> strace_options;
    } cases[] = {
        {"while the new content is synced",
         "1.MSG",
         {"fdatasync(", "io_uring_enter("},
         {"-e", "trace=fdatasync,io_uring_enter", "-e",
          "inject=fdatasync,io_uring_enter:delay_exit=300000"}},
        {"at the swap",
         "2.MSG",
         {"renameat2("},
         {"-e", "trace=renameat2", "-e", "inject=renameat2:delay_enter=300000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        const std::string far_path = far_side() + "/" + c.name;
        write_file(far_path, original);
        TracedRun daemon(DAEMON_PATH, {"-u" + dir / "USER.BBS", "-a"}, mount_point(),
                         c.strace_options);
        ASSERT_NE(daemon.wait_for_any(c.calls), "");
        const int fd = ::open(far_path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, marked.data() + 164, 2, 164), 2);
        ::close(fd);
        const RunResult result = daemon.finish();

        EXPECT_EQ(result.out,
                  returned_message_line("Stranger") + "Cannot reopen " + c.name + " for write!\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(far_path), marked);
        EXPECT_EQ(directory_names(far_side()), std::vector<std::string>{c.name});
        ::unlink(far_path.c_str());
    }
}

TEST_F(FuseArea, NoMessagesNameIsMissingForAnInstantOnTheFarSide)
{
    // bindfs can't swap two names in one step, so the daemon renames its
    // new file over the message. The FUSE library first renames a target
    // that is still open out of the way (.fuse_hidden...), unless mounted
    // with hard_remove: a tosser that looks for the highest number on the
    // far side then may take a message's name for a new message. Watched
    // there over a pass that returns 300 messages, no message's name may
    // go but to the temporary file of a swap.
    std::map<std::string, std::string> mail;
    for (int i = 1; i <= 300; ++i) {
        const std::string name = std::to_string(i) + ".MSG";
        mail[name] = message_file({.from = "Sysop", .to = "Stranger", .text = name});
        write_file(far_side() + "/" + name, mail[name]);
    }
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(
        ::inotify_add_watch(watch, far_side().c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE), 0);
    std::atomic<bool> done{false};
    std::string events;
    std::thread watcher([&] {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const bool last = done;
            pollfd ready{watch, POLLIN, 0};
            while (::poll(&ready, 1, last ? 0 : 50) > 0) {
                const ssize_t got = ::read(watch, buffer, sizeof buffer);
                if (got > 0)
                    events.append(buffer, static_cast<std::size_t>(got));
            }
            if (last)
                return;
        }
    });
    const RunResult result = run_daemon_on_mount();
    done = true;
    watcher.join();
    ::close(watch);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.size(), 300 * returned_message_line("Stranger").size());
    // Each move of a message's name, and where its file went.
    std::map<std::uint32_t, std::string> moved_from;
    std::vector<std::string> missing;
    for (std::size_t at = 0; at < events.size();) {
        const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
        at += sizeof(inotify_event) + event->len;
        const std::string name = event->len ? event->name : "";
        if (!name.ends_with(".MSG") && (event->mask & IN_MOVED_TO) == 0)
            continue;
        if (event->mask & IN_DELETE)
            missing.push_back(name + " removed");
        else if (event->mask & IN_MOVED_FROM)
            moved_from[event->cookie] = name;
        else if (const auto from = moved_from.find(event->cookie); from != moved_from.end()) {
            // A swap moves the message's file to the temporary name in the
            // same step that gives the message's name the new file.
            if (!name.starts_with(".rewrite-"))
                missing.push_back(from->second + " moved to " + name);
            moved_from.erase(from);
        }
    }
    for (const auto& [cookie, name] : moved_from)
        missing.push_back(name + " moved away");
    EXPECT_EQ(missing, std::vector<std::string>{});
    for (const auto& [name, bytes] : mail)
        EXPECT_EQ(read_file(far_side() + "/" + name), returned_message(bytes)) << name;
}

TEST_F(FuseArea, AMessageAtRestIsStillRewritten)
{
    // The price of the mount is a wait of the time a write may take, not
    // the daemon's work: a message last written long ago is returned.
    const std::string stranger = message_file({.from = "Sysop", .to = "Stranger"});
    write_file(far_side() + "/1.MSG", stranger);
    const RunResult result = run_daemon_on_mount();
    EXPECT_EQ(result.out, returned_message_line("Stranger"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(far_side() + "/1.MSG"), returned_message(stranger));
    EXPECT_EQ(directory_names(far_side()), std::vector<std::string>{"1.MSG"});
}

TEST_F(FuseArea, AMountWithoutExtendedAttributesStillGetsItsRewrites)
{
    // As sshfs, or bindfs --xattr-none: not one extended attribute, nor a
    // way to list them, nor an ACL to remove. A message has none to keep,
    // so its rewrite goes on: the daemon's own, and another user's, whose
    // new file is given away before its rights are set.
    ASSERT_EQ(::umount2(mount_point().c_str(), 0), 0);
    mounted_ = false;
    const std::string mount =
        "bindfs --xattr-none " + far_side() + " " + mount_point() + " 2>/dev/null";
    ASSERT_EQ(std::system(mount.c_str()), 0);
    mounted_ = true;
    const std::string stranger = message_file({.from = "Sysop", .to = "Stranger"});
    for (const unsigned owner : {0u, 4242u}) {
        SCOPED_TRACE("owner " + std::to_string(owner));
        write_file(far_side() + "/1.MSG", stranger);
        ASSERT_EQ(::chown((far_side() + "/1.MSG").c_str(), owner, owner), 0);
        errno = 0;
        EXPECT_LT(::listxattr((mount_point() + "/1.MSG").c_str(), nullptr, 0), 0);
        EXPECT_EQ(errno, ENOTSUP);

        const RunResult result = run_daemon_on_mount();
        EXPECT_EQ(result.out, returned_message_line("Stranger"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(far_side() + "/1.MSG"), returned_message(stranger));
        struct stat status {};
        EXPECT_EQ(::lstat((far_side() + "/1.MSG").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, owner);
        // The old file, removed while the daemon still held it, stays under
        // a hidden name of bindfs's until the daemon's last close reaches
        // bindfs, a moment after the daemon has ended.
        std::vector<std::string> names = directory_names(far_side());
        for (int tries = 0;
             tries < 500 && !names.empty() && names.front().starts_with(".fuse_hidden"); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            names = directory_names(far_side());
        }
        EXPECT_EQ(names, std::vector<std::string>{"1.MSG"});
    }
}

TEST_F(FuseArea, AFifoSwappedInOnTheFarSideIsNeverOpened)
{
    // The mount shows the far side's directory as root's alone, but who
    // may make a name there is the far side's to say: another user of the
    // far side (here the test) puts a fifo under a message's name at the
    // moment the daemon opens it, and the daemon, held back long enough for
    // the mount to look at the name afresh, must pass it over unopened.
    if (!strace_available())
        GTEST_SKIP() << "needs strace, to hold the daemon's open back";
    write_file(far_side() + "/1.MSG", message_file({.from = "Sysop", .to = "Stranger"}));
    ASSERT_EQ(::mkfifo((far_side() + "/fifo").c_str(), 0644), 0);
    const int opens = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(opens, 0);
    ASSERT_GE(::inotify_add_watch(opens, mount_point().c_str(), IN_OPEN), 0);

    TracedRun daemon(
        DAEMON_PATH, {"-u" + dir / "USER.BBS", "-a"}, mount_point(),
        {"-P", "1.MSG", "-e", "trace=openat", "-e", "inject=openat:delay_enter=1500000"});
    ASSERT_NE(daemon.wait_for("openat("), "") << "the message was never opened";
    ASSERT_EQ(::rename((far_side() + "/fifo").c_str(), (far_side() + "/1.MSG").c_str()), 0);
    const RunResult result = daemon.finish();
    std::vector<std::string> opened;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(opens, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            opened.emplace_back(event->len ? event->name : "");
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(opens);

    EXPECT_EQ(std::count(opened.begin(), opened.end(), "1.MSG"), 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
}

TEST_F(FuseArea, AMessageBoundInFromTheMountIsJudgedByItsOwnFileSystem)
{
    // An area on the local disk, one of whose messages the sysop bound in
    // from the mount (mount --bind): that message lies on the mount, and its
    // hold guards nothing, whatever the local messages' holds told of
    // theirs before it. Written on the far side just now, it is left alone.
    const std::string area = dir / "local";
    ASSERT_EQ(::mkdir(area.c_str(), 0755), 0);
    const std::string stranger = message_file({.from = "Sysop", .to = "Stranger"});
    for (const char* name : {"1.MSG", "2.MSG", "3.MSG"})
        write_file(area + "/" + name, stranger);
    // The one bound in is the last that the daemon lists.
    const std::vector<std::string> listed = listed_names(area);
    ASSERT_EQ(listed.size(), 3u);
    const std::string bound = area + "/" + listed.back();
    const std::string far_file = far_side() + "/BOUND.MSG";
    const int fd = ::open(far_file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, stranger.data(), stranger.size()), static_cast<ssize_t>(stranger.size()));
    ::close(fd);
    ASSERT_EQ(
        ::mount((mount_point() + "/BOUND.MSG").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr),
        0);

    const RunResult result = run_program(DAEMON_PATH, {"-u" + dir / "USER.BBS", "-a"}, area);
    ::umount2(bound.c_str(), MNT_DETACH);
    EXPECT_EQ(result.out, returned_message_line("Stranger") + returned_message_line("Stranger")
                              + "Warning: " + listed.back()
                              + " is being written by another program, left alone\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(far_file), stranger);
    for (std::size_t local = 0; local < 2; ++local)
        EXPECT_EQ(read_file(area + "/" + listed[local]), returned_message(stranger)) << local;
}

TEST_F(FuseArea, AUserFileOnTheMountIsOpenedAfreshForEachLookUp)
{
    // The BBS on the far side rewrites the user file in place between two
    // look-ups of a pass, a new user in the place of one who left. The
    // mount's copy of the file's pages, read through a descriptor kept
    // open, would still show it as it was: only an open asks the far side,
    // and the second look-up must find the new user.
    if (!strace_available())
        GTEST_SKIP() << "needs strace, to hold the daemon between its look-ups";
    const std::string area = dir / "local";
    ASSERT_EQ(::mkdir(area.c_str(), 0755), 0);
    const std::string far_users = far_side() + "/USER.BBS";
    write_file(far_users, user_file(users));
    for (const char* name : {"1.MSG", "2.MSG"})
        write_file(area + "/" + name, "");
    // The first listed is to a user of both versions, the second to the new one.
    const std::vector<std::string> listed = listed_names(area);
    ASSERT_EQ(listed.size(), 2u);
    const std::string to_sysop = message_file({.to = "Sysop"});
    const std::string to_new_user = message_file({.to = "New User"});
    write_file(area + "/" + listed[0], to_sysop);
    write_file(area + "/" + listed[1], to_new_user);

    TracedRun daemon(
        DAEMON_PATH, {"-u" + mount_point() + "/USER.BBS", "-a"}, area,
        {"-P", listed[1], "-e", "trace=openat", "-e", "inject=openat:delay_enter=300000"});
    ASSERT_NE(daemon.wait_for("openat("), "") << "the second message was never opened";
    const std::string saved = user_file({"Sysop", "Joe Random", "New User"});
    const int fd = ::open(far_users.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, saved.data(), saved.size(), 0), static_cast<ssize_t>(saved.size()));
    ::close(fd);
    const timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, far_users.c_str(), an_hour_ago, 0), 0);
    const RunResult result = daemon.finish();

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(area + "/" + listed[0]), to_sysop);
    EXPECT_EQ(read_file(area + "/" + listed[1]), to_new_user);
}

}  // namespace
