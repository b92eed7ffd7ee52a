// What the programs of the soak agree on: the users and strangers the mail
// goes to, the token that names each message, the text that a token stands
// for, the records the programs leave for the accounting, and the bytes of
// a stored message as the soak reads and writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

// The stored message, as every program of the area knows it.
constexpr std::size_t header_size = 190;
constexpr std::size_t from_at = 0;
constexpr std::size_t to_at = 36;
constexpr std::size_t name_width = 36;
constexpr std::size_t subject_at = 72;
constexpr std::size_t subject_width = 72;
constexpr std::size_t date_at = 144;
constexpr std::size_t date_width = 20;
constexpr std::size_t times_read_at = 164;
constexpr std::size_t words_at = 166;  // the routing words, from destNode to nextReply
constexpr std::size_t longest_text = 4095;
static_assert(from_at + name_width == to_at && to_at + name_width == subject_at);
static_assert(subject_at + subject_width == date_at && date_at + date_width == times_read_at);
static_assert(times_read_at + 2 == words_at && words_at + 24 == header_size);

// Our node, where the packets go, and the daemon's name in returned mail.
constexpr int zone = 2;
constexpr int net = 250;
constexpr int our_node = 100;
constexpr std::string_view daemon_name = "Mailer Daemon";

// splitmix64: small, and the same everywhere, so a token always stands for
// the same text.
struct Random {
    std::uint64_t state;

    std::uint64_t next();
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    long between(long low, long high) { return low + static_cast<long>(below(high - low + 1)); }
    bool percent(unsigned p) { return below(100) < p; }
};

// A random source seeded from a word, the same word giving the same numbers.
Random random_for(std::string_view word);

// The users of the user file. Every message comes from one of them, so a
// message returned to its sender stays where it is.
const std::vector<std::string>& users();

// Nicknames of the alias file: "Nick 00017" stands for a user, or for
// "Gone 00017", a former user whom the user file lacks. Each nickname is
// used by one message at most, so each returned message has its own line
// in the daemon's log. The packet writer takes them from the first range,
// the slow writer from the second.
constexpr int first_packet_nickname = 1;
constexpr int first_slow_nickname = 50001;
constexpr int nicknames_each = 3000;
std::string nickname(int number);
std::string nickname_target(int number);

// The nicknames that a writer has left.
struct Nicknames {
    int next;
    int end;  // the first one not its own
};

// A stranger of the token's own, so each returned message has its own line
// in the daemon's log: "Stranger P00012-3".
std::string stranger_for(std::string_view token);

// The addressee of a new message of `token`, and its sender (always a user):
// a user, "All", the daemon itself, a gateway or a nickname of a user (all
// stay); a stranger or a nickname of a former user (returned).
struct Names {
    std::string from;
    std::string to;
};
Names pick_names(Random& random, std::string_view token, Nicknames& nicknames);

// What the daemon makes of a message to `to`.
struct Routing {
    bool nickname = false;  // `to` is a nickname, which the daemon replaces
    std::string name;       // the name routed: `to`, or the nickname's user
    bool returned = false;  // `name` is no user's: returned to the sender
};
Routing routing_of(std::string_view to);

// The subject carries the token, so that any program finds the message by
// its header alone: "Soak P00012-3". "" when the subject is not the soak's.
std::string subject_for(std::string_view token);
std::string token_of_subject(std::string_view subject);

// The text that the token stands for: lines ending in CR, the first and the
// last naming the token, from a few dozen characters up to nearly the 4095
// that the daemon holds, so that some returned texts have to be cut. Its
// length leaves room for the kludge lines a tosser puts in front.
std::string text_for(std::string_view token);
// The line a text ends with, by which a reader tells a whole text.
std::string last_line_for(std::string_view token);

// The daemon's notice in front of a returned text.
std::string return_notice(std::string_view addressee);

// True when `bytes` hold the whole message of `token`: its text ends with the
// token's last line; or the daemon returned it, and the text begins with the
// notice and ends so or fills the 4095 characters.
bool is_whole(std::string_view bytes, std::string_view token);

// A date as stored messages carry it: "22 Dec 26  10:00:00".
std::string fido_date(std::int64_t seconds_since_epoch);

// The value of a text field of `bytes`: up to its first NUL, at most `width`
// characters; "" where the bytes end before the field.
std::string field_value(std::string_view bytes, std::size_t at, std::size_t width);
// A 16-bit word, low byte first.
unsigned word_at(std::string_view bytes, std::size_t at);
void put_word(std::string& bytes, std::size_t at, unsigned value);
// A name into its field: the name, a NUL, zeros to the field's end.
void put_field(std::string& bytes, std::size_t at, std::size_t width, std::string_view value);

// The text of a stored message: from the header's end to the first NUL.
std::string_view text_of(std::string_view bytes);

// True for a name the daemon takes as a message: ends in ".MSG" in any letter
// case and doesn't begin with a dot.
bool is_message_name(std::string_view name);

// The text of a tossed message as the packet carries it: a MSGID kludge
// line from the sending node, then the token's text.
std::string tossed_text(std::string_view token, int node);

// The complete file of a message that the slow writer puts down, header and
// text and the NUL behind it. Its routing words come from the token too, so
// the accounting sees any of them changed.
std::string slow_message_file(std::string_view token, const Names& names);

// One line of the records that the writers leave, tab-separated: a message
// that went into the area.
struct Sent {
    std::string token;
    std::string from;
    std::string to;
    std::string date;
    int node = 0;      // the sending node of a tossed message; 0 for the slow writer's
    std::string file;  // the slow writer's file name; "" for a tossed message
};
std::string record_line(const Sent& sent);
bool parse_record(std::string_view line, Sent& sent);

// Which of the two markers marks the message of `token`: 0 the quick one,
// 1 the slow one.
int marker_of(std::string_view token);

// One line of the marker's record: a read count that it wrote into a message
// and saw written.
struct Mark {
    std::string token;
    unsigned value = 0;
    std::string file;
    // The links of the marked file when the marker's open returned and when
    // it closed the file: 0 means it wrote into a file that had been removed.
    unsigned links_at_open = 0;
    unsigned links_at_close = 0;
    long open_wait_ms = 0;  // how long its open took, a lease break included
};
std::string mark_line(const Mark& mark);
bool parse_mark(std::string_view line, Mark& mark);

// One line of the marker's record of torn reads: a message that it had read
// whole before and found otherwise, with how many bytes it read then.
struct Torn {
    std::string token;
    std::string file;
    std::size_t size = 0;
};
std::string torn_line(const Torn& torn);
bool parse_torn(std::string_view line, Torn& torn);

// Appends one line to a record file and flushes it, so the line is there
// even when the program is stopped afterwards. False when it can't.
bool append_line(const std::string& path, const std::string& line);
std::vector<std::string> read_lines(const std::string& path);

// Writes a whole file and dates its last write an hour back, at rest, so
// that the daemon doesn't wait for it to settle. False, with the reason on
// standard error, when it can't.
bool write_an_hour_old(const std::string& path, const std::string& bytes);

void sleep_ms(long ms);
// Milli- and microseconds on a clock that only goes forward.
std::int64_t now_ms();
std::int64_t now_us();

}  // namespace soak
