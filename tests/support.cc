#include "support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <algorithm>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody_uid = 65534;
constexpr gid_t nobody_gid = 65534;

void drop_to_nobody()
{
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody_gid, nobody_gid, nobody_gid) != 0
        || ::setresuid(nobody_uid, nobody_uid, nobody_uid) != 0)
        ::_exit(125);
}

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

}  // namespace

const std::string daemon_usage =
    "Usage: daemon [-uUserfile] [-aAliasfile] [<daemon name>]\n"
    "       -u default: /fido/USER.BBS\n"
    "       -a default: /fido/ALIASES.BBS\n"
    "       <name> default: Mailer Daemon\n"
    "       <name> can be multiple words\n"
    " Current working directory *.MSG files are processed by this program.\n";

TempDir::TempDir()
{
    std::string base = std::filesystem::temp_directory_path().string() + "/fidomail-XXXXXX";
    if (!::mkdtemp(base.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = base;
    ::chmod(path_.c_str(), 0777);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(std::string_view name) const
{
    return path_ + "/" + std::string(name);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> directory_names(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

void put_field(std::string& bytes, std::size_t offset, std::size_t width, const std::string& value)
{
    if (value.size() > width)
        throw std::invalid_argument("value too long for its field: " + value);
    bytes.replace(offset, value.size(), value);
}

}  // namespace

std::string message_file(const MessageFields& fields)
{
    std::string bytes(190, '\0');
    put_field(bytes, 0, 36, fields.from);
    put_field(bytes, 36, 36, fields.to);
    put_field(bytes, 72, 72, fields.subject);
    put_field(bytes, 144, 20, fields.date);
    const auto times = static_cast<std::uint16_t>(fields.timesRead);
    bytes[164] = static_cast<char>(times & 0xFF);
    bytes[165] = static_cast<char>(times >> 8);
    for (std::size_t offset = 166; offset < 190; ++offset)
        bytes[offset] = static_cast<char>(0xA0 + offset - 166);
    return bytes + fields.text;
}

std::string user_file(const std::vector<std::string>& names, char fill)
{
    std::string bytes;
    for (const std::string& name : names) {
        std::string record(180, fill);
        record.replace(0, name.size() + 1, name + '\0');
        bytes += record;
    }
    return bytes;
}

bool running_as_root()
{
    return ::geteuid() == 0;
}

int in_child(const std::function<int()>& work, bool as_nobody)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (as_nobody)
            drop_to_nobody();
        ::_exit(work());
    }
    return wait_status(pid);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& directory, RunOptions options)
{
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<char*> argv;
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
        if (options.memory_limit != 0) {
            const rlimit limit{options.memory_limit, options.memory_limit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                ::_exit(124);
        }
        if (options.as_nobody)
            drop_to_nobody();
        if (::chdir(directory.c_str()) != 0)
            ::_exit(126);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    // Read both pipes together, so a program that fills one doesn't stall.
    RunResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    result.status = wait_status(pid);
    return result;
}
