// The helpers that are the same on every platform.
#include "support.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

// With "\n" line ends, as the unit tests capture it; the black-box tests
// pass it through console_lines.
const std::string daemon_usage =
    std::string("Usage: daemon [-uUserfile] [-aAliasfile] [<daemon name>]\n")
    + "       -u default: " + default_user_file
    + "\n"
      "       -a default: "
    + default_alias_file
    + "\n"
      "       <name> default: Mailer Daemon\n"
      "       <name> can be multiple words\n"
      " Current working directory *.MSG files are processed by this program.\n";

// Binary mode hands the bytes over as stored; text mode on Windows would turn "\r\n" into "\n" and
// hide line ends from the tests.
std::string read_file(const std::string& path)
{
    std::ifstream in(file_system_path(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, std::string_view bytes)
{
    {
        // The inner block closes the stream before the time is set below. A flush at a later close
        // would count as a fresh write and undo the back-dating.
        std::ofstream out(file_system_path(path), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }
    std::error_code ignored;  // a device, say, has no time to set
    std::filesystem::last_write_time(
        file_system_path(path),
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(1), ignored);
}

// The link itself is looked at, so a dangling symbolic link counts as existing. An error other
// than "not found" also gives true.
bool file_exists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::symlink_status(file_system_path(path), ignored).type()
           != std::filesystem::file_type::not_found;
}

// False means that nothing new was made, whether the directory was already there or could not be
// created.
bool make_directory(const std::string& path)
{
    std::error_code failed;
    return std::filesystem::create_directory(file_system_path(path), failed);
}

std::vector<std::string> directory_names(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // Byte order, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> listed_names(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    return names;
}

std::function<std::int64_t(void*, std::size_t)> reader_of(std::string bytes)
{
    // std::function needs a copyable callable, and the shared state lets its copies go on from one
    // common position. Five bytes asked for three at a time come as 3, 2, then 0.
    auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(bytes), 0);
    return [state](void* buffer, std::size_t size) -> std::int64_t {
        auto& [all, at] = *state;
        const std::size_t got = std::min(size, all.size() - at);
        std::memcpy(buffer, all.data() + at, got);
        at += got;
        return static_cast<std::int64_t>(got);
    };
}

namespace {

void put_field(std::string& bytes, std::size_t offset, std::size_t width, const std::string& value)
{
    if (value.size() > width)
        throw std::invalid_argument("value too long for its field: " + value);
    // As many bytes go out as come in, so the fields behind keep their offsets and the rest of
    // this field keeps its zeros.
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
    // Stored low byte first: 3 becomes 03 00. The unsigned type keeps the shift free of sign bits,
    // so -1 becomes FF FF.
    const auto times = static_cast<std::uint16_t>(fields.timesRead);
    bytes[164] = static_cast<char>(times & 0xFF);
    bytes[165] = static_cast<char>(times >> 8);
    // Offsets 166 to 189 get A0 to B7, each value once, so a moved or lost byte shows.
    for (std::size_t offset = 166; offset < 190; ++offset)
        bytes[offset] = static_cast<char>(0xA0 + offset - 166);
    return bytes + fields.text;
}

const std::string notice_tail =
    "\" not known!\r\nPlease re-enter mail but CHECK the usernames with the U option on the "
    "main menu\r\n******* Message returned as follows:\r\n";

namespace {

// The value of the text field at `offset`: up to its NUL or its whole width.
std::string field(const std::string& bytes, std::size_t offset, std::size_t width)
{
    const std::string raw = bytes.substr(offset, width);
    return raw.substr(0, raw.find('\0'));
}

}  // namespace

// Cut to 35 characters, the name and its NUL fit a 36-byte field. Bytes behind the NUL stay: "Joe"
// over "Sysop" leaves the "p".
void put_name(std::string& bytes, std::size_t offset, const std::string& name)
{
    const std::string stored = name.substr(0, 35) + '\0';
    bytes.replace(offset, stored.size(), stored);
}

std::string returned_message(const std::string& original, const std::string& daemon_name)
{
    std::string header = original.substr(0, 190);
    // An original shorter than a header is filled up with zeros, so the fixed offsets below exist.
    header.resize(190, '\0');
    // The order matters: the addressee is read before the sender's name overwrites it, and the
    // sender before the daemon's name does.
    const std::string addressee = field(header, 36, 36).substr(0, 35);
    put_name(header, 36, field(header, 0, 36));
    put_name(header, 0, daemon_name);
    const std::string notice = "Addressee \"" + addressee + notice_tail;
    const std::string old_text = original.size() > 190 ? field(original, 190, 4096) : "";
    // Notice and old text together hold at most 4095 bytes. For the addressee "Joe" the notice
    // takes 147, which leaves 3948. The 35-character limit on the addressee keeps the subtraction
    // from going below zero.
    return header + notice + old_text.substr(0, 4095 - notice.size());
}

std::string returned_message_line(const std::string& addressee)
{
    return "-mail to \"" + addressee + "\" returned to sender\n";
}

// A final "\n" adds no empty line, and repeated lines are all kept.
std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string user_file(const std::vector<std::string>& names, char fill)
{
    std::string bytes;
    for (const std::string& name : names) {
        std::string record(180, fill);
        // A name may have at most 179 characters; a longer one would stretch the record and shift
        // those after it.
        record.replace(0, name.size() + 1, name + '\0');
        bytes += record;
    }
    return bytes;
}

std::string no_leak_check_when_traced()
{
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    // Appended last, the setting overrides a detect_leaks already in the environment, while the
    // other options there stay in force.
    return "ASAN_OPTIONS=" + std::string(sanitizer_options ? sanitizer_options : "")
           + ":detect_leaks=0";
}
