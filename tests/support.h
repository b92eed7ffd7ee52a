// Helpers shared by the tests: a temporary directory, files as byte
// strings, stored messages and user files built from their fields, and a
// way to run a built program as a user would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. Anyone may enter and write it, so a
// test can hand it to an unprivileged user.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const;

private:
    std::string path_;
};

// `path` as the platform's file functions take it at any length (on
// Windows, a long one in its \\?\ form).
std::filesystem::path file_system_path(const std::string& path);

std::string read_file(const std::string& path);
// Writes the file and dates its last write an hour back: at rest, as the
// files of a message area mostly are, so that nothing waits for it to
// settle. A test of a file being written writes it afterwards.
void write_file(const std::string& path, std::string_view bytes);
bool file_exists(const std::string& path);
std::vector<std::string> directory_names(const std::string& directory);  // sorted
// The same in the order the directory gives them, as the daemon lists them.
std::vector<std::string> listed_names(const std::string& directory);

// A console that keeps what is printed on it.
class CapturedConsole final : public Console {
public:
    void print(std::string_view text) override { printed.append(text); }
    std::string printed;
};

// Gives `bytes` to a reader that asks for them piece by piece (as
// DosTextFile does): how many came, 0 at the end.
std::function<std::int64_t(void*, std::size_t)> reader_of(std::string bytes);

// The fields of a stored message, with values that tests rarely care about.
// The header words that no program interprets get fixed, distinct bytes, so
// a test can see that they are carried through.
struct MessageFields {
    std::string from = "Ann Other";
    std::string to = "Sysop";
    std::string subject = "Hello";
    std::string date = "22 Dec 26  10:00:00";
    std::int16_t timesRead = 3;
    std::string text = "Hello there.\r\n";
};

// The bytes of a message file: the 190-byte header, then the text. Each text
// field is its value, a NUL and zero bytes up to the field's width; a value
// of the field's full width has no NUL.
std::string message_file(const MessageFields& fields);

// The return notice after the addressee, as the daemon writes it.
extern const std::string notice_tail;

// Writes a name with its NUL over the start of a field of a message's
// bytes, as the daemon does.
void put_name(std::string& bytes, std::size_t offset, const std::string& name);

// What a message file holds after it was returned to its sender once by
// the daemon of that name; and the line the daemon prints for it.
std::string returned_message(const std::string& original,
                             const std::string& daemon_name = "Mailer Daemon");
std::string returned_message_line(const std::string& addressee);

// The lines of `text`, sorted: for lines whose order the test leaves open.
std::vector<std::string> sorted_lines(const std::string& text);

// The bytes of a user file: one 180-byte record per name, the name and a NUL
// first, the other bytes filled with `fill`.
std::string user_file(const std::vector<std::string>& names, char fill = '\0');

// The daemon's built-in file paths, and its usage text with them.
extern const char* const default_user_file;
extern const char* const default_alias_file;
extern const std::string daemon_usage;

// `text` with each "\n" as the line end of the platform's console: "\r\n"
// on Windows, where standard output is in text mode, else as it is.
std::string console_lines(std::string_view text);

// The device that swallows everything ("/dev/null", "NUL"), and a name for
// RunOptions::output_file under which every write of the program fails.
extern const char* const null_device;
extern const char* const full_device;

// True in the Windows build, for the tests of what only POSIX systems have
// (permission bits, owners, fifos, resource limits), which skip there.
extern const bool windows_platform;

bool make_directory(const std::string& path);

// Kinds of file and rights that not every platform has. Each returns false
// where the platform (or wine) lacks them; a test that needs one skips then.
bool make_fifo(const std::string& path);
bool make_symbolic_link(const std::string& target, const std::string& path);
bool give_to_nobody(const std::string& path);  // the owner becomes "nobody"
bool limit_file_size(std::size_t bytes);       // of this process's writes

// The permission bits of `path` itself, a link not followed; on Windows
// 0444 for a read-only file, else 0666.
unsigned mode_of(const std::string& path);
// What mode_of shows for a file that was given `mode` with chmod.
unsigned shown_mode(unsigned mode);

// A file that opens as a regular file but whose every read fails, for as
// long as the object lives, where available() (not under wine).
class UnreadableFile {
public:
    explicit UnreadableFile(const TempDir& dir);
    ~UnreadableFile();
    UnreadableFile(const UnreadableFile&) = delete;
    UnreadableFile& operator=(const UnreadableFile&) = delete;

    const std::string& path() const { return path_; }
    bool available() const;

private:
    std::string path_;
    [[maybe_unused]] std::intptr_t handle_ = -1;  // the locking handle, on Windows only
};

struct RunResult {
    std::string out;  // standard output, whole
    std::string err;  // standard error, whole
    int status = -1;  // exit status, or 128 + signal number
};

// A user of this machine for a test to run as (POSIX only): its user id, its
// group id, and the other groups it is a member of.
struct Identity {
    unsigned user = 0;
    unsigned group = 0;
    std::vector<unsigned> groups = {};
};

// The id of the user, or of the group, of this machine that has this name.
// Where the machine has none, a test run as root gets one made for it, under
// a name of its own ("fidomail-test-", the name, and this process's id),
// removed when the test program ends; without root, and on Windows, none.
std::optional<unsigned> user_named(const std::string& name);
std::optional<unsigned> group_named(const std::string& name);

struct RunOptions {
    bool as_nobody = false;  // run as the unprivileged user "nobody" (POSIX only)
    std::optional<Identity> as_user = std::nullopt;  // run as this user (POSIX only)
    std::size_t memory_limit = 0;  // bytes of address space at most; 0: no limit (POSIX only)
    std::string output_file = "";  // standard output goes here instead; "": captured
    bool new_session = false;      // a session of its own, no terminal, as systemd (POSIX only)
};

// Runs `program` with `args` in `directory`, standard input empty.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& directory, RunOptions options = {});

// Runs `work` in a child process and returns its result (or 128 + signal).
// With `as_nobody` the child first drops root's privileges for those of
// "nobody", so permission bits really apply to it. Windows has no fork: there
// `work` runs in this process, and `as_nobody` is refused.
int in_child(const std::function<int()>& work, bool as_nobody = false);

bool running_as_root();

// strace from the PATH, or "" where it isn't installed (always on Windows).
std::string find_strace();
// For strace -E: a program built with the sanitizers can't look for leaks
// while traced, so its run under strace keeps the sanitizers' other checks
// only.
std::string no_leak_check_when_traced();
