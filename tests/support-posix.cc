// The helpers that need POSIX: temporary directories anyone may use,
// child processes, and running a program as another user.
#include "support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody_uid = 65534;
constexpr gid_t nobody_gid = 65534;

// Gives up root for `who` in a child, or ends it: the groups first, while
// it may still set them.
void become(const Identity& who)
{
    // An empty list is valid and drops every supplementary group the child inherited.
    const std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
    // The user id goes last, because without root the process could no longer change its groups.
    // Setting the real, effective and saved ids together leaves no root id to switch back to.
    if (::setgroups(groups.size(), groups.data()) != 0
        || ::setresgid(who.group, who.group, who.group) != 0
        || ::setresuid(who.user, who.user, who.user) != 0)
        ::_exit(125);
}

void drop_to_nobody()
{
    become({nobody_uid, nobody_gid});
}

// Folds both ways a child can end into one number, as a shell does: exit code 3 gives 3, death by
// SIGKILL (9) gives 137.
int wait_status(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// A copy of `program` that "nobody" can run: the build tree may lie in a
// directory that only its owner can enter (a home directory of mode 0700).
// Made once per program, in a directory of its own under the system's
// temporary directory, and removed when the test program ends.
const std::string& reachable_copy(const std::string& program)
{
    static std::map<std::string, TempDir> copies;
    // try_emplace constructs the TempDir only for a program not seen before, so `made` says
    // whether the copy still has to be put there.
    const auto [at, made] = copies.try_emplace(program);
    const std::string copy = at->second / std::filesystem::path(program).filename().string();
    if (made) {
        ::chmod(at->second.path().c_str(), 0755);
        std::filesystem::copy_file(program, copy);
        ::chmod(copy.c_str(), 0755);
    }
    // The result is a reference, so the path needs a home that outlives the call; a std::map
    // doesn't move its strings when others are added.
    static std::map<std::string, std::string> paths;
    return paths[program] = copy;
}

}  // namespace

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so it needs a writable buffer. It creates the directory
    // with mode 0700, and the chmod below opens it to other users.
    std::string base = std::filesystem::temp_directory_path().string() + "/fidomail-XXXXXX";
    if (!::mkdtemp(base.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = base;
    ::chmod(path_.c_str(), 0777);
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(std::string_view name) const
{
    return path_ + "/" + std::string(name);
}

bool running_as_root()
{
    return ::geteuid() == 0;
}

int in_child(const std::function<int()>& work, bool as_nobody)
{
    // Output still buffered at the fork would exist in both processes and could come out twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // The child leaves through _exit, so it skips the destructors of static objects; otherwise it
    // would delete the program copies and test accounts that the parent still uses. Whatever
    // `work` leaves in stdio buffers is lost.
    if (pid == 0) {
        if (as_nobody)
            drop_to_nobody();
        ::_exit(work());
    }
    return wait_status(pid);
}

// The child reports a failed setup by its exit code: 122 new session, 123 output file, 124 memory
// limit, 125 change of user, 126 directory, 127 exec. A program that itself exits with one of
// these looks the same to the caller.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& directory, RunOptions options)
{
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");

    const bool other_user = options.as_nobody || options.as_user;
    // The copy has to be made before the fork: the parent keeps the record of it, and the child
    // may soon lack the right to read the original.
    const std::string& to_run = other_user ? reachable_copy(program) : program;
    std::vector<char*> argv;
    // argv[0] stays the original path even when the copy runs.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, 0);
        // The output file is opened before the change of user, so it may lie where that user
        // couldn't create it. `result.out` then stays empty.
        if (options.output_file.empty()) {
            ::dup2(out_pipe[1], 1);
        } else {
            const int out = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0)
                ::_exit(123);
            ::dup2(out, 1);
        }
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        // 0 means no limit. The limit survives the exec, so it binds the program itself.
        if (options.memory_limit != 0) {
            const rlimit limit{options.memory_limit, options.memory_limit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                ::_exit(124);
        }
        // From here on the child has the other user's rights, so the chdir and the exec are
        // checked against them. Setting both options ends in 125, since nobody may not set groups.
        if (options.as_nobody)
            drop_to_nobody();
        if (options.as_user)
            become(*options.as_user);
        if (options.new_session && ::setsid() < 0)
            ::_exit(122);
        if (::chdir(directory.c_str()) != 0)
            ::_exit(126);
        ::execv(to_run.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    // Read both pipes together, so a program that fills one doesn't stall.
    RunResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Counts the pipes not yet at end of file. That end comes only when every write end is closed,
    // which is why the parent closed its own above; a process left behind by the program with its
    // output open also keeps this loop waiting.
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data sets revents too, so the read below runs and sees the end of
            // file.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    // Waiting before the pipes are drained could hang, with the program blocked on a full pipe.
    result.status = wait_status(pid);
    return result;
}

// The POSIX side of the helpers that let the same tests serve Windows.
const bool windows_platform = false;
const char* const default_user_file = "/fido/USER.BBS";
const char* const default_alias_file = "/fido/ALIASES.BBS";
const char* const null_device = "/dev/null";
const char* const full_device = "/dev/full";

std::string console_lines(std::string_view text)
{
    return std::string(text);
}

std::filesystem::path file_system_path(const std::string& path)
{
    return path;
}

std::string find_strace()
{
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::string candidate = directory + "/strace";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

bool make_fifo(const std::string& path)
{
    return ::mkfifo(path.c_str(), 0644) == 0;
}

bool make_symbolic_link(const std::string& target, const std::string& path)
{
    return ::symlink(target.c_str(), path.c_str()) == 0;
}

bool give_to_nobody(const std::string& path)
{
    return ::chown(path.c_str(), 65534, 65534) == 0;
}

bool limit_file_size(std::size_t bytes)
{
    // The ignored signal and the limit both pass to child processes. The hard limit drops too, so
    // an unprivileged process can't raise it again.
    std::signal(SIGXFSZ, SIG_IGN);  // a write over the limit fails with EFBIG
    const rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

unsigned mode_of(const std::string& path)
{
    struct stat status;
    // lstat reports on a symbolic link itself, not on its target.
    if (::lstat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path);
    return status.st_mode & 07777;
}

unsigned shown_mode(unsigned mode)
{
    return mode;
}

// Reading this process's memory from address 0 fails with an I/O error.
UnreadableFile::UnreadableFile(const TempDir&)
    : path_("/proc/self/mem")
{
}
UnreadableFile::~UnreadableFile() = default;
bool UnreadableFile::available() const
{
    return true;
}

namespace {

// The users and groups that this test program made, removed when it ends.
// Names of their own, so that test programs running at the same time never
// meet each other's; useradd and groupadd lock the account files, and are
// tried again while another program holds them.
class MadeAccounts {
public:
    ~MadeAccounts()
    {
        // Users go first, because groupdel refuses a group that is still some user's primary
        // group.
        for (const std::string& name : users_)
            (void)account_tool("userdel", {name});
        for (const std::string& name : groups_)
            (void)account_tool("groupdel", {name});
    }

    std::optional<unsigned> make(bool user, const std::string& name)
    {
        // With process id 4321, "alice" becomes "fidomail-test-alice-4321".
        const std::string made = "fidomail-test-" + name + "-" + std::to_string(::getpid());
        const bool done = user ? account_tool("useradd", {"--system", "--no-create-home", "--shell",
                                                          "/usr/sbin/nologin", made})
                               : account_tool("groupadd", {"--system", made});
        if (!done)
            return std::nullopt;
        (user ? users_ : groups_).push_back(made);
        // Looks the new account up by name to learn the id the system chose.
        return user ? user_named(made) : group_named(made);
    }

private:
    static bool account_tool(const std::string& tool, const std::vector<std::string>& args)
    {
        for (const char* folder : {"/usr/sbin/", "/sbin/"}) {
            const std::string path = folder + tool;
            if (::access(path.c_str(), X_OK) != 0)
                continue;
            // Any failure is retried, not just a locked file: 20 attempts with 250 ms after each,
            // so a hopeless call takes at least 5 seconds.
            for (int attempt = 0; attempt < 20; ++attempt) {
                if (run_program(path, args, "/").status == 0)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            return false;
        }
        return false;
    }

    std::vector<std::string> users_;
    std::vector<std::string> groups_;
};

std::optional<unsigned> account_named(bool user, const std::string& name)
{
    // Holds the strings that the entry points to; only the numeric id leaves this function.
    std::string buffer(16384, '\0');
    if (user) {
        passwd entry;
        passwd* found = nullptr;
        if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            return found->pw_uid;
    } else {
        group entry;
        group* found = nullptr;
        if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            return found->gr_gid;
    }
    // Only root can make accounts. The prefix test stops a recursion: make() looks up its new name
    // through here, and a miss must not start another make().
    if (!running_as_root() || name.starts_with("fidomail-test-"))
        return std::nullopt;
    // Constructed on first need, so a run that finds all its accounts has nothing to remove at
    // exit.
    static MadeAccounts made;
    return made.make(user, name);
}

}  // namespace

std::optional<unsigned> user_named(const std::string& name)
{
    return account_named(true, name);
}

std::optional<unsigned> group_named(const std::string& name)
{
    return account_named(false, name);
}
