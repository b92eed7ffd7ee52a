/*
 * Turns a token into the text, subject and header of a message, and checks and reads those same
 * parts back from stored bytes. What belongs to a token is drawn from a generator seeded with the
 * token or with a prefix and the token, so separate programs arrive at the same result without
 * sharing memory. Because of that, the order and number of draws inside a function are part of its
 * result: one more draw shifts those after it. The record functions come in pairs, a writer and a
 * parser over tab-separated lines, whose field order has to stay in step.
 */
#include "soak.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace soak {

std::uint64_t Random::next()
{
    // The addition wraps modulo 2^64, which unsigned arithmetic defines. The state moves on only
    // here; the lines below mix a copy of it.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

Random random_for(std::string_view word)
{
    std::uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (const char c : word) {
        // The cast keeps bytes above 127 from being sign-extended, which would make the seed
        // depend on whether char is signed.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211u;
    }
    return Random{hash};
}

// Names are picked by index, so adding, removing or reordering one changes whom nicknames stand
// for and which names a given seed picks.
const std::vector<std::string>& users()
{
    // None begins with "All", a gateway's keyword or the daemon's name.
    static const std::vector<std::string> names = {
        "Sysop",       "Joe Random",   "Ann Other",    "Bob Smith",      "Carol Jones",
        "Dave Miller", "Eve Baker",    "Frank Wilson", "Grace Hopper",   "Heidi Klein",
        "Ivan Petrov", "Judy Garland", "Ken Thompson", "Linda Lovelace", "Mallory Stone"};
    return names;
}

std::string nickname(int number)
{
    char name[24];
    std::snprintf(name, sizeof name, "Nick %05d", number);
    return name;
}

// Seeded by the nickname's own text, so a number has one target wherever it is asked for; about 60
// in 100 are users.
std::string nickname_target(int number)
{
    Random random = random_for(nickname(number));
    if (random.percent(60))
        return users()[random.below(users().size())];
    char name[24];
    std::snprintf(name, sizeof name, "Gone %05d", number);
    return name;
}

std::string stranger_for(std::string_view token)
{
    return "Stranger " + std::string(token);
}

// The roll gives 40% strangers, 5% "All", 3% the daemon, 3% "Internet" names, 12% nicknames and
// 37% users. Once the nicknames run out, their 12% go to the users. Taking a nickname advances the
// caller's `nicknames`, so the same object must be passed from message to message or a nickname
// would be used twice.
Names pick_names(Random& random, std::string_view token, Nicknames& nicknames)
{
    const std::vector<std::string>& known = users();
    Names names;
    names.from = known[random.below(known.size())];
    const std::size_t roll = random.below(100);
    if (roll < 40)
        names.to = stranger_for(token);
    else if (roll < 45)
        names.to = "All";
    else if (roll < 48)
        names.to = std::string(daemon_name);
    else if (roll < 51)
        names.to = "Internet " + std::string(token);
    else if (roll < 63 && nicknames.next < nicknames.end)
        names.to = nickname(nicknames.next++);
    else
        names.to = known[random.below(known.size())];
    return names;
}

Routing routing_of(std::string_view to)
{
    Routing routing;
    routing.name = std::string(to);
    if (to.substr(0, 5) == "Nick ") {
        routing.nickname = true;
        // atoi reads decimal in spite of the leading zeros: "Nick 00017" gives 17, which
        // nickname() formats back into the same seed text.
        routing.name = nickname_target(std::atoi(std::string(to.substr(5)).c_str()));
    }
    // Tests the name after the nickname is replaced, so a nickname that stands for a "Gone" name
    // counts as returned too. Any name without these two prefixes counts as staying.
    routing.returned =
        routing.name.substr(0, 9) == "Stranger " || routing.name.substr(0, 5) == "Gone ";
    return routing;
}

std::string subject_for(std::string_view token)
{
    return "Soak " + std::string(token);
}

std::string token_of_subject(std::string_view subject)
{
    // A bare "Soak " has no token behind it and gives "", like a foreign subject.
    if (subject.size() <= 5 || subject.substr(0, 5) != "Soak ")
        return "";
    return std::string(subject.substr(5));
}

std::string last_line_for(std::string_view token)
{
    return "End of " + std::string(token) + "\r";
}

std::string text_for(std::string_view token)
{
    static const char* const words[] = {
        "the",   "mail",  "came",   "through", "echo", "node",   "point",  "zone",
        "net",   "sysop", "modem",  "baud",    "file", "packet", "tosser", "area",
        "reply", "quote", "origin", "tear",    "line", "kludge", "route",  "crash",
        "hold",  "poll",  "night",  "event",   "fido", "board",  "user",   "caller"};
    Random random = random_for(token);
    // Most texts are short; some come near the daemon's limit, so their
    // return has to cut them.
    const std::size_t target = random.percent(15)
                                   ? static_cast<std::size_t>(random.between(3650, 3850))
                                   : static_cast<std::size_t>(random.between(40, 1800));
    std::string text = "Soak message " + std::string(token) + "\r";
    // The loop may overshoot the target by one line. At worst 3849 characters get a line of 75 + 8
    // + 1, which makes 3933; with a token like P00012-3 the last line adds 16, so 3949 of the 4095
    // are used. Raising the targets or the widths eats into that margin.
    for (int line = 1; text.size() < target; ++line) {
        std::string words_of_line = std::string(token) + " " + std::to_string(line) + ":";
        const std::size_t width = static_cast<std::size_t>(random.between(20, 76));
        while (words_of_line.size() < width)
            words_of_line += std::string(" ") + words[random.below(std::size(words))];
        text += words_of_line + "\r";
    }
    return text + last_line_for(token);
}

// is_whole() compares this byte for byte with the start of a returned text, so wording and line
// ends must match what the daemon writes.
std::string return_notice(std::string_view addressee)
{
    return "Addressee \"" + std::string(addressee)
           + "\" not known!\r\n"
             "Please re-enter mail but CHECK the usernames with the U option on the main menu\r\n"
             "******* Message returned as follows:\r\n";
}

bool is_whole(std::string_view bytes, std::string_view token)
{
    if (bytes.size() < header_size)
        return false;
    const std::string_view text = text_of(bytes);
    const std::string last = last_line_for(token);
    // The text is compared at its very end, so a text cut anywhere, even before the final CR,
    // doesn't pass.
    const bool ends_whole =
        text.size() >= last.size() && text.substr(text.size() - last.size()) == last;
    if (field_value(bytes, from_at, name_width) != daemon_name)
        return ends_whole;
    // The notice names the addressee that the daemon didn't know.
    constexpr std::string_view before = "Addressee \"";
    // The addressee is taken from between the two fixed parts, and the whole notice is built again
    // from it, so damage further on in the notice shows as well.
    const std::size_t end = text.find("\" not known!");
    if (text.substr(0, before.size()) != before || end == std::string_view::npos)
        return false;
    const std::string notice = return_notice(text.substr(before.size(), end - before.size()));
    // A returned text that was cut has lost its last line; it is accepted only at exactly the full
    // length. One character less, without the last line, is not whole.
    return text.substr(0, notice.size()) == notice && (ends_whole || text.size() == longest_text);
}

// Uses UTC, so the result doesn't depend on the machine's time zone: 1700000000 gives "14 Nov 23
// 22:13:20". That is 19 characters, which with the NUL fill the 20 of the field exactly.
std::string fido_date(std::int64_t seconds_since_epoch)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t when = static_cast<std::time_t>(seconds_since_epoch);
    std::tm parts{};
    gmtime_r(&when, &parts);
    char date[date_width];
    std::snprintf(date, sizeof date, "%02d %s %02d  %02d:%02d:%02d", parts.tm_mday,
                  months[parts.tm_mon], parts.tm_year % 100, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    return date;
}

std::string field_value(std::string_view bytes, std::size_t at, std::size_t width)
{
    // substr throws when it starts beyond the end, so short input is caught first. A field without
    // a NUL is returned at its full width.
    if (bytes.size() <= at)
        return "";
    const std::string_view field = bytes.substr(at, width);
    return std::string(field.substr(0, field.find('\0')));
}

// Bytes 0x34 0x12 give 0x1234. Input that ends before the second byte gives 0, which a caller
// can't tell from a stored 0.
unsigned word_at(std::string_view bytes, std::size_t at)
{
    if (bytes.size() < at + 2)
        return 0;
    return static_cast<unsigned char>(bytes[at])
           | static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

// The caller must have sized `bytes` to hold both bytes; bits above the sixteenth are dropped.
void put_word(std::string& bytes, std::size_t at, unsigned value)
{
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>((value >> 8) & 0xff);
}

void put_field(std::string& bytes, std::size_t at, std::size_t width, std::string_view value)
{
    std::memset(bytes.data() + at, 0, width);
    // A value that is too long is cut to leave a NUL: 40 characters into a width of 36 keep 35. As
    // in put_word(), the field must already lie inside `bytes`.
    std::memcpy(bytes.data() + at, value.data(), value.size() < width ? value.size() : width - 1);
}

std::string_view text_of(std::string_view bytes)
{
    if (bytes.size() <= header_size)
        return {};
    const std::string_view text = bytes.substr(header_size);
    return text.substr(0, text.find('\0'));
}

bool is_message_name(std::string_view name)
{
    if (name.size() < 4 || name[0] == '.')
        return false;
    const std::string_view end = name.substr(name.size() - 4);
    // Setting bit 0x20 turns a capital letter into its small one, so "1.MSG" and "1.msg" both
    // pass.
    return end[0] == '.' && (end[1] | 0x20) == 'm' && (end[2] | 0x20) == 's'
           && (end[3] | 0x20) == 'g';
}

std::string tossed_text(std::string_view token, int node)
{
    // The "msgid " prefix gives the serial a sequence of its own, apart from the one that
    // text_for() starts from the bare token.
    Random random = random_for(std::string("msgid ") + std::string(token));
    char msgid[80];
    // The \x01 escape ends at the M only because M is no hex digit; a word beginning with A to F
    // would be drawn into it.
    std::snprintf(msgid, sizeof msgid, "\x01MSGID: %d:%d/%d %08llx\r", zone, net, node,
                  static_cast<unsigned long long>(random.next() & 0xffffffffu));
    return msgid + text_for(token);
}

std::string slow_message_file(std::string_view token, const Names& names)
{
    Random random = random_for(std::string("header ") + std::string(token));
    // The zeros also serve as the read count, which isn't set below: a new message starts at 0, a
    // value the markers never write.
    std::string bytes(header_size, '\0');
    put_field(bytes, from_at, name_width, names.from);
    put_field(bytes, to_at, name_width, names.to);
    put_field(bytes, subject_at, subject_width, subject_for(token));
    // The date is drawn before the routing words; swapping the two would change both for every
    // token.
    put_field(bytes, date_at, date_width,
              fido_date(1700000000 + static_cast<std::int64_t>(random.below(100000000))));
    // The routing words as a BBS writes them, all different, so a byte that
    // moves or changes shows.
    for (std::size_t at = words_at; at < header_size; at += 2)
        put_word(bytes, at, static_cast<unsigned>(random.below(0x10000)));
    return bytes + text_for(token) + '\0';
}

std::string record_line(const Sent& sent)
{
    return sent.token + "\t" + sent.from + "\t" + sent.to + "\t" + sent.date + "\t"
           + std::to_string(sent.node) + "\t" + sent.file;
}

namespace {

// Empty fields are kept, also at the end: a line with n tabs gives n + 1 fields. A tossed
// message's record ends in a tab with no file name behind it and still has its six.
std::vector<std::string> split_tabs(std::string_view line)
{
    std::vector<std::string> fields;
    for (;;) {
        const std::size_t tab = line.find('\t');
        fields.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
            return fields;
        line.remove_prefix(tab + 1);
    }
}

bool parse_number(const std::string& text, long& value)
{
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number: "12x" fails, and so does an empty field, for which strtol
    // alone would give 0.
    return !text.empty() && *end == '\0';
}

}  // namespace

// `sent` is changed only when the line is accepted. The fields are taken in the order in which
// record_line() writes them.
bool parse_record(std::string_view line, Sent& sent)
{
    const std::vector<std::string> fields = split_tabs(line);
    long node = 0;
    if (fields.size() != 6 || fields[0].empty() || !parse_number(fields[4], node))
        return false;
    sent = {fields[0], fields[1], fields[2], fields[3], static_cast<int>(node), fields[5]};
    return true;
}

// Both markers compute this for themselves and agree, so no message is marked by two of them.
int marker_of(std::string_view token)
{
    return static_cast<int>(random_for("marker " + std::string(token)).below(2));
}

std::string mark_line(const Mark& mark)
{
    return mark.token + "\t" + std::to_string(mark.value) + "\t" + mark.file + "\t"
           + std::to_string(mark.links_at_open) + "\t" + std::to_string(mark.links_at_close) + "\t"
           + std::to_string(mark.open_wait_ms);
}

// Leaves `mark` alone unless all six fields are there and the four numbers parse, so a line that
// breaks off before its last tab is refused.
bool parse_mark(std::string_view line, Mark& mark)
{
    const std::vector<std::string> fields = split_tabs(line);
    long value = 0, at_open = 0, at_close = 0, wait = 0;
    if (fields.size() != 6 || !parse_number(fields[1], value) || !parse_number(fields[3], at_open)
        || !parse_number(fields[4], at_close) || !parse_number(fields[5], wait))
        return false;
    mark = {fields[0],
            static_cast<unsigned>(value),
            fields[2],
            static_cast<unsigned>(at_open),
            static_cast<unsigned>(at_close),
            wait};
    return true;
}

std::string torn_line(const Torn& torn)
{
    return torn.token + "\t" + torn.file + "\t" + std::to_string(torn.size);
}

bool parse_torn(std::string_view line, Torn& torn)
{
    const std::vector<std::string> fields = split_tabs(line);
    long size = 0;
    if (fields.size() != 3 || !parse_number(fields[2], size))
        return false;
    torn = {fields[0], fields[1], static_cast<std::size_t>(size)};
    return true;
}

bool append_line(const std::string& path, const std::string& line)
{
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file)
        return false;
    const bool written = std::fputs((line + "\n").c_str(), file) >= 0;
    // fclose comes first so that the file is closed even after a failed fputs. Its result counts
    // because buffered bytes may reach the disk only then, and a full disk shows up there.
    return std::fclose(file) == 0 && written;
}

// A file that can't be opened gives no lines, just like an empty one. A last line without a
// newline is still returned.
std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool write_an_hour_old(const std::string& path, const std::string& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::perror(path.c_str());
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    // The times are set after the file is closed, since flushing the last bytes would date it to
    // the present again.
    const timespec an_hour_ago{std::time(nullptr) - 3600, 0};
    const timespec times[2] = {an_hour_ago, an_hour_ago};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

void sleep_ms(long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Counts from an arbitrary start, not from a calendar date, so only differences between two
// readings mean anything.
std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace soak
