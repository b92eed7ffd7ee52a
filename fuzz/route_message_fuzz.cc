// Any bytes as the message file 1.MSG, read and routed as the daemon's pass
// does it, against a small user file and alias list. Whatever the message
// holds:
// - a message left alone keeps its file byte for byte;
// - a rewritten message is never longer than 190 + 4095 bytes and keeps
//   bytes 72 to 189 (subject, date, read count, routing words) as read;
// - the file ends up exactly as a plain model of the routing says: left
//   alone, readdressed from a nickname, returned to its sender with the
//   notice in front and the text cut, or both;
// - nothing else is left in the message area (no temporary file).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "directory_search.h"
#include "fuzz_check.h"
#include "message.h"
#include "return_to_sender.h"
#include "rewrites.h"
#include "routing.h"
#include "settings.h"
#include "user_file.h"

namespace {

constexpr const char* target = "route_message_fuzz";

void check(bool condition, const char* what)
{
    FUZZ_CHECK(target, condition, what);
}

constexpr std::size_t header_size = sizeof(MessageHeader);
constexpr std::size_t read_size = sizeof(MessageBuffer);
constexpr std::size_t largest_rewrite = header_size + text_area_size - 1;

constexpr const char* message_name = "1.MSG";
constexpr const char* user_file_name = "USER.BBS";
constexpr const char* alias_file_name = "ALIASES.BBS";

// The users of the BBS. The last record is cut short, as a user file that
// isn't a whole number of records ends; it still names a user.
const char* const users[] = {"Sysop", "Joe Random", "John Smith",
                             "Abcdefghijklmnopqrstuvwxyz012345678"};
constexpr const char* cut_user = "Cut Short";

// Nicknames for users, for names the user file lacks, for "All", for a
// gateway and for the daemon itself; "Joey" twice, so its first line counts.
constexpr const char* alias_file =
    "\"Joe Random\" = \"Joey\", \"JR\"\r\n"
    "\"Sysop\" \"Boss\"\r\n"
    "\"Nobody Here\" = \"Ghost\"\r\n"
    "\"All\" = \"Everyone\"\r\n"
    "\"Telex\" = \"Tx\"\r\n"
    "\"Mailer Daemon\" = \"Daemon\"\r\n"
    "\"Second Joey\" = \"Joey\"\r\n"
    "\"John Smith\" = \"Abcdefghijklmnopqrstuvwxyz0123456789XYZ\"\r\n";

// The same, as the model of the routing sees it: each nickname's first
// user name in file order, names cut to 35 characters.
const std::map<std::string, std::string> alias_model = {
    {"Joey", "Joe Random"},      {"JR", "Joe Random"},
    {"Boss", "Sysop"},           {"Ghost", "Nobody Here"},
    {"Everyone", "All"},         {"Tx", "Telex"},
    {"Daemon", "Mailer Daemon"}, {"Abcdefghijklmnopqrstuvwxyz012345678", "John Smith"},
};

const char* const gateway_keywords[] = {"Telex", "Telegram", "Internet", "Dialcom", "Purolater"};
constexpr std::string_view daemon_name = "Mailer Daemon";

std::string area;  // the private message area, an absolute path

void write_whole_file(const char* name, std::string_view content)
{
    std::FILE* file = std::fopen(name, "wb");
    if (!file || std::fwrite(content.data(), 1, content.size(), file) != content.size()
        || std::fclose(file) != 0)
        property_broken(target, "cannot write a file of the message area");
}

std::string read_whole_file(const char* name)
{
    std::string content;
    std::FILE* file = std::fopen(name, "rb");
    check(file != nullptr, "the message file is gone after routing");
    char chunk[8192];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        content.append(chunk, got);
    std::fclose(file);
    return content;
}

void remove_area()
{
    if (area.empty())
        return;
    for (const char* name : {message_name, user_file_name, alias_file_name})
        ::unlink((area + "/" + name).c_str());
    ::rmdir(area.c_str());
}

// Every name in the message area but "." and "..".
std::set<std::string> area_names()
{
    std::set<std::string> names;
    DIR* directory = ::opendir(".");
    check(directory != nullptr, "cannot list the message area");
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace(name);
    }
    ::closedir(directory);
    return names;
}

bool begins_with(std::string_view name, std::string_view prefix)
{
    return name.substr(0, prefix.size()) == prefix;
}

// A name field's value: up to its NUL, or all 36 bytes when it has none.
std::string_view name_at(const std::string& buffer, std::size_t offset)
{
    const std::string_view field(buffer.data() + offset, name_field_size);
    return field.substr(0, field.find('\0'));
}

// Writes a name into a 36-byte field: at most 35 characters and a NUL, the
// bytes behind them kept.
void put_name(std::string& buffer, std::size_t offset, std::string_view name)
{
    name = name.substr(0, name_field_size - 1);
    buffer.replace(offset, name.size(), name);
    buffer[offset + name.size()] = '\0';
}

bool is_user(std::string_view name)
{
    if (name.empty() || name == cut_user)
        return true;
    for (const char* user : users) {
        if (name == user)
            return true;
    }
    return false;
}

// What the file must hold after routing the message `input`, worked out on
// its own from the rules for where mail goes; the input itself when the
// message is to be left alone.
std::string expected_file(const std::string& input)
{
    std::string buffer = input.substr(0, read_size);
    buffer.resize(read_size, '\0');
    const std::size_t text_end = buffer.find('\0', header_size);
    if (text_end == std::string::npos)
        return input;  // more text than the daemon holds: never touched

    std::string addressee(name_at(buffer, 36));
    if (begins_with(addressee, daemon_name))
        return input;
    for (const char* keyword : gateway_keywords) {
        if (begins_with(addressee, keyword))
            return input;
    }
    bool rewritten = false;
    if (const auto alias = alias_model.find(addressee); alias != alias_model.end()) {
        put_name(buffer, 36, alias->second);
        addressee = alias->second;
        rewritten = true;
    }
    std::string text = buffer.substr(header_size, text_end - header_size);
    if (!begins_with(addressee, "All") && !is_user(addressee)) {
        const std::string not_found = addressee.substr(0, name_field_size - 1);
        const std::string sender(name_at(buffer, 0));
        put_name(buffer, 36, sender);
        put_name(buffer, 0, daemon_name);
        const std::string notice = return_notice_head + not_found + return_notice_tail;
        text = notice + text.substr(0, text_area_size - 1 - notice.size());
        rewritten = true;
    }
    if (!rewritten)
        return input;
    return buffer.substr(0, header_size) + text;
}

// libFuzzer reads and writes its files (the corpus, new inputs, the input
// of a crash) by the paths of its command line, and this target works in a
// message area of its own: every relative path there is made absolute, and
// crash inputs go where the target was started unless told otherwise.
void make_paths_absolute(int& argc, char**& argv)
{
    static std::vector<std::string> owned;
    static std::vector<char*> rewritten;
    const std::string start = std::filesystem::current_path().string() + "/";
    const auto absolute = [&](std::string_view path) {
        return !path.empty() && path[0] != '/' ? start + std::string(path) : std::string(path);
    };
    bool has_artifact_prefix = false;
    owned.emplace_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        std::string changed(argument);
        if (argument.empty() || argument[0] != '-') {
            changed = absolute(argument);
        } else {
            for (const std::string_view flag :
                 {"-artifact_prefix=", "-exact_artifact_path=", "-dict=", "-merge_control_file="}) {
                if (begins_with(argument, flag))
                    changed = std::string(flag) + absolute(argument.substr(flag.size()));
            }
            has_artifact_prefix = has_artifact_prefix || begins_with(argument, "-artifact_prefix=");
        }
        owned.push_back(changed);
    }
    if (!has_artifact_prefix)
        owned.push_back("-artifact_prefix=" + start);
    for (std::string& argument : owned)
        rewritten.push_back(argument.data());
    rewritten.push_back(nullptr);
    argc = static_cast<int>(owned.size());
    argv = rewritten.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    make_paths_absolute(*argc, *argv);
    // The "returned to sender" lines would drown libFuzzer's own output.
    if (!std::freopen("/dev/null", "w", stdout))
        property_broken(target, "cannot send standard output to /dev/null");

    // A memory file system when there is one: every rewrite is synced to
    // the disk, which a real disk makes a hundred times slower.
    const char* base = std::getenv("TMPDIR");
    if (!base || !*base)
        base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/route_message_fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()) || ::chdir(pattern.c_str()) != 0)
        property_broken(target, "cannot make a private message area");
    area = pattern;
    std::atexit(remove_area);
    clean_up_before_abort = remove_area;

    std::string user_file;
    for (const char* user : users) {
        std::string record(user);
        record.resize(sizeof(UserRecord), '\0');
        user_file += record;
    }
    user_file += std::string(cut_user) + '\0' + "rest";
    write_whole_file(user_file_name, user_file);
    write_whole_file(alias_file_name, alias_file);

    // One run of the daemon on the still empty area sets the settings, checks
    // the user file and loads the alias list that the routing uses, exactly
    // as every run starts.
    const char* const arguments[] = {"daemon", "-uUSER.BBS", "-aALIASES.BBS"};
    check(run_daemon(3, arguments) == 0, "the run on the empty message area failed");
    check(settings.daemonName == daemon_name && settings.userFilePath == user_file_name
              && settings.aliasFilePath == alias_file_name,
          "the command line didn't give the expected settings");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    ::unlink(message_name);
    write_whole_file(message_name, input);
    // Kept open read-only, which lets the daemon read and rewrite the file,
    // to tell a rewrite (a new file under the name) from a file left alone.
    const int written = ::open(message_name, O_RDONLY | O_CLOEXEC);
    check(written >= 0, "cannot open the message file just written");

    current_message_name = message_name;
    check(read_and_hold_message(message_name) == MessageRead::read,
          "the message file just written could not be read");
    if (!text_overflows(message_buffer))
        route_message();
    // The daemon's rewrites wait in a group; the pass finishes it before
    // it ends.
    finish_grouped_rewrites();
    release_message();

    struct stat original;
    struct stat now;
    check(::fstat(written, &original) == 0 && ::stat(message_name, &now) == 0,
          "the message file is gone after routing");
    ::close(written);
    const bool left_alone = now.st_dev == original.st_dev && now.st_ino == original.st_ino;
    const std::string result = read_whole_file(message_name);

    if (left_alone) {
        check(result == input, "a message left alone is no longer byte for byte as it was");
    } else {
        check(original.st_nlink == 0, "the message's old file still has a name");
        check(result.size() <= largest_rewrite,
              "a rewritten message is longer than 190 + 4095 bytes");
        std::string kept = input.substr(0, header_size);
        kept.resize(header_size, '\0');
        check(result.size() >= header_size && result.compare(72, 118, kept, 72, 118) == 0,
              "a rewritten message lost bytes 72 to 189 as read");
    }
    const std::string expected = expected_file(input);
    check(left_alone == (expected == input),
          "a message that must be left alone was rewritten, or one that must change was not");
    check(result == expected, "the routed message is not what the routing rules give");

    check(area_names() == std::set<std::string>{message_name, user_file_name, alias_file_name},
          "the message area holds a file besides the message, the user file and the alias file");
    return 0;
}
