// Any bytes as the message file 1.MSG, routed by a whole run of the daemon
// in a message area of the in-memory file system, against a small user file
// and alias list. Whatever the message holds:
// - a message left alone keeps its file byte for byte;
// - a rewritten message is never longer than 190 + 4095 bytes and keeps
//   bytes 72 to 189 (subject, date, read count, routing words) as read;
// - the file ends up exactly as a plain model of the routing says: left
//   alone, readdressed from a nickname, returned to its sender with the
//   notice in front and the text cut, or both, and the console says so;
// - nothing else is left in the message area (no temporary file), and what
//   the pass wrote is on the disk when it ends.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "message.h"
#include "return_to_sender.h"
#include "routing.h"
#include "user_file.h"
#include "virtual_file_system.h"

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

// What the console must show for the message `input`.
std::string expected_lines(const std::string& input)
{
    std::string buffer = input.substr(0, read_size);
    buffer.resize(read_size, '\0');
    if (buffer.find('\0', header_size) == std::string::npos)
        return "Warning: 1.MSG has more than 4095 characters of text, left alone\n";
    // Returned or not, by the addressee it has after any nickname, whole.
    std::string addressee(name_at(buffer, 36));
    if (const auto alias = alias_model.find(addressee); alias != alias_model.end())
        addressee = alias->second;
    if (begins_with(name_at(buffer, 36), daemon_name))
        return "";
    for (const char* keyword : gateway_keywords) {
        if (begins_with(name_at(buffer, 36), keyword))
            return "";
    }
    if (begins_with(addressee, "All") || is_user(addressee))
        return "";
    // A control character of the name is shown as '?', every other byte as
    // it is.
    for (char& c : addressee) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f')
            c = '?';
    }
    return "-mail to \"" + addressee + "\" returned to sender\n";
}

class CapturedConsole final : public Console {
public:
    void print(std::string_view text) override { printed.append(text); }
    std::string printed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    VirtualFileSystem area;
    std::string users_file;
    for (const char* user : users) {
        std::string record(user);
        record.resize(sizeof(UserRecord), '\0');
        users_file += record;
    }
    users_file += std::string(cut_user) + '\0' + "rest";
    area.put(user_file_name, users_file);
    area.put(alias_file_name, alias_file);
    area.put(message_name, input);
    const std::uint64_t written = area.id_of(message_name);

    CapturedConsole console;
    const char* const arguments[] = {"daemon", "-uUSER.BBS", "-aALIASES.BBS"};
    check(run_daemon(3, arguments, area, console) == 0, "the run didn't end with exit status 0");

    const bool left_alone = area.id_of(message_name) == written;
    const std::string result = area.content(message_name);
    if (left_alone) {
        check(result == input, "a message left alone is no longer byte for byte as it was");
    } else {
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
    check(console.printed == expected_lines(input),
          "the console doesn't say what became of the message");

    check(area.names() == std::vector<std::string>{message_name, alias_file_name, user_file_name},
          "the message area holds a file besides the message, the user file and the alias file");
    check(area.after_power_cut(false).at(message_name) == expected,
          "what the pass wrote is not on the disk when it ends");
    return 0;
}
