// The accounting at the end of the soak: every message that went into the
// area is there once and whole, every read count that a marker wrote last
// is still in its message, every message to a stranger or a former user
// came back to its sender exactly once, every nickname was replaced, and
// the daemon said nothing it shouldn't have.
//
//   account WORK
//
// WORK is run.sh's work directory: the message area area/; the records of
// the packet writer and the slow writer, tossed.txt and slow.txt; the
// markers', marks-quick.txt, marks-slow.txt, torn-quick.txt and
// torn-slow.txt; what the daemon printed while the others worked,
// daemon.log, in its passes on a nearly full disk, full.log, on a full one,
// nospace.log, and in the second loop's passes, second.log; the area's
// names as listed before each pass of the first loop, order.txt; what its first pass printed
// after they had stopped, settle.log, and the pass after that, last.log. The rules are those of
// run.sh's comment. Prints what it counted and every fault, one line each; the exit status is 0
// when there is none, 1 when there is one, 2 when an input can't be read.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "soak.h"

namespace {

struct Expected {
    soak::Sent sent;
    bool tossed = false;
};

struct Found {
    std::string name;
    std::string bytes;
};

// The faults of one kind, each with its line; the first few are shown.
class Faults {
public:
    void add(const std::string& kind, const std::string& line)
    {
        std::vector<std::string>& lines = by_kind_[kind];
        lines.push_back(line);
        ++total_;
    }
    std::size_t total() const { return total_; }
    void print() const
    {
        constexpr std::size_t shown = 25;
        for (const auto& [kind, lines] : by_kind_) {
            std::printf("FAULT %s: %zu\n", kind.c_str(), lines.size());
            for (std::size_t i = 0; i < lines.size() && i < shown; ++i)
                std::printf("  %s\n", lines[i].c_str());
            if (lines.size() > shown)
                std::printf("  ... and %zu more\n", lines.size() - shown);
        }
    }

private:
    std::map<std::string, std::vector<std::string>> by_kind_;
    std::size_t total_ = 0;
};

Faults faults;

bool read_whole(const std::string& path, std::string& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    bytes.clear();
    char chunk[8192];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        bytes.append(chunk, n);
    const bool whole = !std::ferror(file);
    std::fclose(file);
    return whole;
}

// Bytes shown on one line: CR, LF, NUL and the rest of the control bytes
// escaped.
std::string shown(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (u < 0x20 || u >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        } else
            out += c;
    }
    return out;
}

// Where two texts part, with a little of each from there.
std::string difference(std::string_view expected, std::string_view found)
{
    std::size_t at = 0;
    while (at < expected.size() && at < found.size() && expected[at] == found[at])
        ++at;
    const std::size_t from = at > 20 ? at - 20 : 0;
    return "expected " + std::to_string(expected.size()) + " characters, found "
           + std::to_string(found.size()) + "; they part at " + std::to_string(at) + ": expected \""
           + shown(expected.substr(from, 60)) + "\", found \"" + shown(found.substr(from, 60))
           + "\"";
}

bool strip(std::string_view& line, std::string_view prefix, std::string_view suffix)
{
    if (line.size() < prefix.size() + suffix.size() || line.substr(0, prefix.size()) != prefix
        || line.substr(line.size() - suffix.size()) != suffix)
        return false;
    line = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    return true;
}

constexpr std::string_view returned_before = "-mail to \"";
constexpr std::string_view returned_after = "\" returned to sender";
constexpr std::string_view reopen_before = "Cannot reopen ";
constexpr std::string_view reopen_after = " for write!";
constexpr std::string_view busy_before = "Warning: ";
constexpr std::string_view busy_after = " is being written by another program, left alone";

// The header words that crashmail writes for the soak's netmail: the
// packet's nodes and nets, no cost, both zones 2 and no points, no reply
// links, and the packet's private bit with the sent bit that crashmail sets
// on what it imports.
std::string tossed_words(int node)
{
    std::string words(24, '\0');
    soak::put_word(words, 0, soak::our_node);               // destNode
    soak::put_word(words, 2, static_cast<unsigned>(node));  // origNode
    soak::put_word(words, 6, soak::net);                    // origNet
    soak::put_word(words, 8, soak::net);                    // destNet
    soak::put_word(words, 10, soak::zone);                  // destZone
    soak::put_word(words, 12, soak::zone);                  // origZone
    soak::put_word(words, 20, 0x0009);                      // Attribute: private, sent
    return words;
}

struct Counts {
    long returns = 0;           // completed returns
    long failed_returns = 0;    // returns whose rewrite failed
    long failed_nicknames = 0;  // nicknames replaced whose rewrite failed
    long busy_warnings = 0;
};

// What the daemon's lines are checked against.
struct Book {
    std::map<std::string, Expected> sent;             // by token
    std::map<std::string, std::vector<Found>> found;  // by token
    std::map<std::string, std::string> returned_as;   // token by the name it is returned under
    std::map<std::string, std::string> nicknamed;     // token by its nickname
    std::map<std::string, Counts> by_token;
};

constexpr std::string_view nickname_before = "Error: Failed to rewrite ";
constexpr std::string_view nickname_between = " message to \"";
constexpr std::string_view nickname_and = "\" (\"";
constexpr std::string_view nickname_after = "\")";

// A failure line names the file that holds the message.
void check_file_named(const Book& book, const std::string& token, std::string_view file,
                      const std::string& at)
{
    const auto files = book.found.find(token);
    if (files != book.found.end() && files->second.size() == 1
        && files->second.front().name != file)
        faults.add("a failure line naming another file",
                   at + ", but " + token + " is in " + files->second.front().name);
}

// run.sh's line in front of the lines of each pass of its first loop, and
// in front of the area's names as listed just before that pass in
// order.txt.
constexpr std::string_view pass_marker = "--- pass ";

// The daemon's lines. `settling`: its first pass with the area at rest,
// where nothing may be busy and nothing may fail. `marked`: run.sh's
// pass_marker lines stand between the passes.
void read_log(const std::string& path, const std::string& where, bool settling, Book& book,
              Counts& total, bool marked = false)
{
    const std::vector<std::string> lines = soak::read_lines(path);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string at = where + ", line " + std::to_string(i + 1) + ": " + lines[i];
        std::string_view line = lines[i];
        if (marked && line.substr(0, pass_marker.size()) == pass_marker)
            continue;
        if (strip(line, nickname_before, nickname_after)) {
            const std::size_t between = line.find(nickname_between);
            const std::size_t and_at = line.find(nickname_and);
            const std::string_view file = line.substr(0, between);
            const auto token =
                between != std::string_view::npos && and_at != std::string_view::npos
                    ? book.nicknamed.find(std::string(line.substr(and_at + nickname_and.size())))
                    : book.nicknamed.end();
            if (token == book.nicknamed.end()
                || line.substr(between + nickname_between.size(),
                               and_at - between - nickname_between.size())
                       != soak::routing_of(book.sent.at(token->second).sent.to).name) {
                faults.add("a nickname failure that names no message's nickname", at);
                continue;
            }
            if (settling)
                faults.add("a failed rewrite with the area at rest", at);
            check_file_named(book, token->second, file, at);
            ++book.by_token[token->second].failed_nicknames;
            ++total.failed_nicknames;
            continue;
        }
        if (strip(line, returned_before, returned_after)) {
            const auto token = book.returned_as.find(std::string(line));
            std::string_view next = i + 1 < lines.size() ? std::string_view(lines[i + 1]) : "";
            const bool failed = strip(next, reopen_before, reopen_after);
            if (failed)
                ++i;
            if (token == book.returned_as.end()) {
                faults.add("a return of mail that is for a user", at);
                continue;
            }
            if (!failed) {
                ++book.by_token[token->second].returns;
                ++total.returns;
                continue;
            }
            const std::string failed_at = at + " / " + lines[i];
            if (settling)
                faults.add("a failed rewrite with the area at rest", failed_at);
            check_file_named(book, token->second, next, failed_at);
            ++book.by_token[token->second].failed_returns;
            ++total.failed_returns;
            continue;
        }
        // A failure line stands right after the returned line of its
        // message, which the daemon prints once the rewrite is done.
        if (std::string_view failure = line; strip(failure, reopen_before, reopen_after)) {
            faults.add("a failure line that isn't right after its message's returned line",
                       at + (i > 0 ? " (after \"" + shown(lines[i - 1]) + "\")" : ""));
            continue;
        }
        if (!settling && strip(line, busy_before, busy_after)) {
            if (!soak::is_message_name(line))
                faults.add("a warning about a file that is no message", at);
            ++total.busy_warnings;
            continue;
        }
        faults.add("a line the daemon shouldn't print here",
                   where + ", line " + std::to_string(i + 1) + ": \"" + shown(lines[i]) + "\"");
    }
}

// The message file that a line of the daemon is about; "" for none.
std::string file_of_line(const Book& book, std::string_view line)
{
    if (strip(line, reopen_before, reopen_after) || strip(line, busy_before, busy_after))
        return std::string(line);
    if (strip(line, nickname_before, nickname_after))
        return std::string(line.substr(0, line.find(nickname_between)));
    if (strip(line, returned_before, returned_after)) {
        const auto token = book.returned_as.find(std::string(line));
        if (token == book.returned_as.end())
            return "";
        const auto files = book.found.find(token->second);
        return files != book.found.end() && files->second.size() == 1 ? files->second.front().name
                                                                      : "";
    }
    return "";
}

// The daemon reads the area's names at the start of a pass and routes the
// messages in that order, and a line waits while a rewrite before it waits:
// so the lines of a pass come in the order of the names, a message's lines
// together. LOG holds the lines of passes, ORDER the area's names as listed
// just before each of them (the directory gives the names that stay in the
// same order each time), each pass headed by a pass_marker line in both. A
// line about a message that came in after the listing is passed over.
void check_order(const std::string& log, const std::string& order, const Book& book)
{
    std::map<std::string, std::map<std::string, std::size_t>> place_in;  // by pass
    std::map<std::string, std::size_t>* places = nullptr;
    for (const std::string& name : soak::read_lines(order)) {
        if (name.substr(0, pass_marker.size()) == pass_marker)
            places = &place_in[name];
        else if (places)
            places->emplace(name, places->size());
    }
    std::string pass;
    std::size_t last_place = 0;
    std::string last_line;
    for (const std::string& line : soak::read_lines(log)) {
        if (line.substr(0, pass_marker.size()) == pass_marker) {
            pass = line;
            last_place = 0;
            last_line.clear();
            continue;
        }
        const auto listed = place_in.find(pass);
        const std::string file = file_of_line(book, line);
        if (listed == place_in.end() || file.empty())
            continue;
        const auto place = listed->second.find(file);
        if (place == listed->second.end())
            continue;
        if (place->second < last_place)
            faults.add("a line before the line of a message routed earlier in its pass",
                       log.substr(log.rfind('/') + 1) + ", pass " + pass.substr(pass_marker.size())
                           + ": \"" + shown(last_line) + "\", then \"" + shown(line) + "\"");
        last_place = place->second;
        last_line = line;
    }
}

// The daemon's return is in the file: its sender is the daemon.
bool file_returned(const std::string& bytes)
{
    return soak::field_value(bytes, soak::from_at, soak::name_width) == soak::daemon_name;
}

std::string describe(const std::string& token, const Expected& expected)
{
    return token + " (" + (expected.tossed ? "tossed" : "written slowly") + ", from \""
           + expected.sent.from + "\" to \"" + expected.sent.to + "\")";
}

// One message found once: its header and text as they must be now.
void check_message(const std::string& token, const Expected& expected, const Found& file,
                   unsigned read_count, const soak::Mark* last_mark, long marks)
{
    const std::string what = describe(token, expected) + " in " + file.name;
    const std::string& bytes = file.bytes;
    if (bytes.size() < soak::header_size) {
        faults.add("a message cut short", what + ": " + std::to_string(bytes.size()) + " bytes");
        return;
    }
    const soak::Routing routing = soak::routing_of(expected.sent.to);
    const bool returned = routing.returned;
    const bool rewritten = routing.returned || routing.nickname;
    const std::string original_file =
        expected.tossed ? ""
                        : soak::slow_message_file(token, {expected.sent.from, expected.sent.to});
    const std::string original_text = expected.tossed ? soak::tossed_text(token, expected.sent.node)
                                                      : std::string(soak::text_of(original_file));
    const std::string want_from = returned ? std::string(soak::daemon_name) : expected.sent.from;
    const std::string want_to = returned ? expected.sent.from : routing.name;
    const std::string notice = soak::return_notice(routing.name);
    const std::string want_text =
        returned ? (notice + original_text).substr(0, soak::longest_text) : original_text;

    const std::string from = soak::field_value(bytes, soak::from_at, soak::name_width);
    const std::string to = soak::field_value(bytes, soak::to_at, soak::name_width);
    if (from != want_from || to != want_to)
        faults.add(returned           ? "a returned message with the wrong names"
                   : routing.nickname ? "a nickname not replaced by its user"
                                      : "an addressee or sender changed",
                   what + ": from \"" + from + "\" to \"" + to + "\", expected from \"" + want_from
                       + "\" to \"" + want_to + "\"");
    const std::string subject = soak::field_value(bytes, soak::subject_at, soak::subject_width);
    const std::string date = soak::field_value(bytes, soak::date_at, soak::date_width);
    if (subject != soak::subject_for(token) || date != expected.sent.date)
        faults.add("a subject or date changed",
                   what + ": subject \"" + shown(subject) + "\", date \"" + shown(date) + "\"");
    const std::string words = bytes.substr(soak::words_at, soak::header_size - soak::words_at);
    const std::string want_words =
        expected.tossed ? tossed_words(expected.sent.node)
                        : original_file.substr(soak::words_at, soak::header_size - soak::words_at);
    if (words != want_words)
        faults.add("routing words changed",
                   what + ": \"" + shown(words) + "\", expected \"" + shown(want_words) + "\"");

    const std::string_view text = soak::text_of(bytes);
    if (text != want_text) {
        std::size_t notices = 0;
        for (std::size_t at = text.find(notice); at != std::string_view::npos;
             at = text.find(notice, at + 1))
            ++notices;
        faults.add(returned ? "a returned text not as returned" : "a text not whole",
                   what + ": " + std::to_string(notices) + " return notice(s); "
                       + difference(want_text, text));
    }
    // The daemon writes the header and the text alone; a tosser or the slow
    // writer ends the text with one NUL. Anything else behind the text is an
    // older content that a write in place left there.
    const std::size_t behind = bytes.size() - soak::header_size - text.size();
    const std::size_t want_behind = rewritten ? 0 : 1;
    if (text == want_text && behind != want_behind)
        faults.add("bytes behind the text",
                   what + ": " + std::to_string(behind) + " byte(s): \""
                       + shown(std::string_view(bytes).substr(soak::header_size + text.size(), 40))
                       + "\"");
    if (!expected.tossed && !rewritten && text == want_text) {
        // Untouched by the daemon: the slow writer's bytes but for the count.
        std::string want = original_file;
        soak::put_word(want, soak::times_read_at, read_count);
        if (bytes != want)
            faults.add("an untouched message changed", what + ": " + difference(want, bytes));
    }

    const unsigned count = soak::word_at(bytes, soak::times_read_at);
    if (count != read_count) {
        std::string why = what + ": read count " + std::to_string(count) + ", expected "
                          + std::to_string(read_count);
        if (last_mark) {
            why += " (the last of " + std::to_string(marks) + " marks, written into "
                   + last_mark->file;
            if (last_mark->links_at_open == 0)
                why += ", a file that had already been removed when the marker's open returned";
            else if (last_mark->links_at_close == 0)
                why += ", a file removed while the marker held it open for writing";
            why += ")";
        }
        faults.add("a mark lost", why);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: account WORK\n");
        return 2;
    }
    const std::string work = argv[1];
    const std::string area = work + "/area";
    for (const char* input : {"tossed.txt", "slow.txt", "marks-quick.txt", "marks-slow.txt",
                              "torn-quick.txt", "torn-slow.txt", "daemon.log", "full.log",
                              "nospace.log", "order.txt", "settle.log", "last.log"}) {
        struct stat status;
        if (::stat((work + "/" + input).c_str(), &status) != 0) {
            std::fprintf(stderr, "account: %s/%s is missing\n", work.c_str(), input);
            return 2;
        }
    }

    Book book;
    std::map<std::string, Expected>& sent = book.sent;
    std::map<std::string, std::vector<Found>>& found = book.found;
    long tossed = 0, slow = 0, to_return = 0, to_readdress = 0;
    for (const std::string record : {"tossed.txt", "slow.txt"}) {
        for (const std::string& line : soak::read_lines(work + "/" + record)) {
            Expected expected;
            expected.tossed = record == "tossed.txt";
            if (!soak::parse_record(line, expected.sent)) {
                std::fprintf(stderr, "account: a faulty line in %s: %s\n", record.c_str(),
                             line.c_str());
                return 2;
            }
            if (!sent.emplace(expected.sent.token, expected).second) {
                std::fprintf(stderr, "account: %s recorded twice\n", expected.sent.token.c_str());
                return 2;
            }
            ++(expected.tossed ? tossed : slow);
            const soak::Routing routing = soak::routing_of(expected.sent.to);
            if (routing.returned) {
                book.returned_as[routing.name] = expected.sent.token;
                ++to_return;
            }
            if (routing.nickname) {
                book.nicknamed[expected.sent.to] = expected.sent.token;
                ++to_readdress;
            }
        }
    }

    // Every file of the area, by the token in its subject.
    DIR* directory = ::opendir(area.c_str());
    if (!directory) {
        std::fprintf(stderr, "account: cannot read %s\n", area.c_str());
        return 2;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(directory);
    for (const std::string& name : names) {
        const std::string path = area + "/" + name;
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            faults.add("a file that is no message", name + " is not a regular file");
            continue;
        }
        if (name.substr(0, 9) == ".rewrite-") {
            faults.add("a temporary file left", name);
            continue;
        }
        Found file{name, ""};
        if (!read_whole(path, file.bytes)) {
            faults.add("a file that can't be read", name);
            continue;
        }
        const std::string token = soak::token_of_subject(
            soak::field_value(file.bytes, soak::subject_at, soak::subject_width));
        if (!soak::is_message_name(name) || token.empty() || !sent.count(token)) {
            faults.add(
                "a file that holds no message of the soak",
                name + ": " + std::to_string(file.bytes.size()) + " bytes, subject \""
                    + shown(soak::field_value(file.bytes, soak::subject_at, soak::subject_width))
                    + "\"");
            continue;
        }
        found[token].push_back(std::move(file));
    }

    // The marks: the last one of each message decides.
    std::map<std::string, soak::Mark> last_marks;
    std::map<std::string, long> marks_of;
    long marks = 0, into_removed = 0, longest_wait = 0;
    std::vector<std::string> mark_lines = soak::read_lines(work + "/marks-quick.txt");
    for (const std::string& line : soak::read_lines(work + "/marks-slow.txt"))
        mark_lines.push_back(line);
    for (const std::string& line : mark_lines) {
        soak::Mark mark;
        if (!soak::parse_mark(line, mark)) {
            std::fprintf(stderr, "account: a faulty line in the marks: %s\n", line.c_str());
            return 2;
        }
        if (!sent.count(mark.token))
            faults.add("a mark of a message nobody sent", line);
        ++marks;
        ++marks_of[mark.token];
        if (mark.links_at_open == 0 || mark.links_at_close == 0) {
            ++into_removed;
            faults.add("a mark written into a removed file",
                       mark.token + " in " + mark.file + ", read count "
                           + std::to_string(mark.value)
                           + (mark.links_at_open == 0
                                  ? ": removed already when the marker's open returned"
                                  : ": removed while the marker held it open for writing"));
        }
        longest_wait = std::max(longest_wait, mark.open_wait_ms);
        // The daemon lets a message go within about 100 ms of a program's
        // wish to write it; the kernel's lease break, after 45 s, is no
        // way to let go.
        if (mark.open_wait_ms >= 5000)
            faults.add("a mark that waited for the daemon", line);
        last_marks[mark.token] = mark;
    }

    std::vector<std::string> torn_lines = soak::read_lines(work + "/torn-quick.txt");
    for (const std::string& line : soak::read_lines(work + "/torn-slow.txt"))
        torn_lines.push_back(line);
    for (const std::string& line : torn_lines) {
        soak::Torn torn;
        if (!soak::parse_torn(line, torn)) {
            std::fprintf(stderr, "account: a faulty line in the torn reads: %s\n", line.c_str());
            return 2;
        }
        faults.add("a message read torn after it had been read whole",
                   torn.token + " in " + torn.file + ": " + std::to_string(torn.size)
                       + " bytes, not the whole message");
    }

    Counts total;
    read_log(work + "/daemon.log", "the passes", false, book, total, true);
    Counts full;
    read_log(work + "/full.log", "the passes on a nearly full disk", false, book, full, true);
    Counts no_room;
    read_log(work + "/nospace.log", "the passes on a full disk", false, book, no_room, true);
    for (const char* log : {"daemon.log", "full.log", "nospace.log"})
        check_order(work + "/" + log, work + "/order.txt", book);
    read_log(work + "/second.log", "the second loop's passes", false, book, total);
    Counts at_rest;
    read_log(work + "/settle.log", "the first pass at rest", true, book, at_rest);
    for (const std::string& line : soak::read_lines(work + "/last.log"))
        faults.add("a line of the last pass, which had nothing left to do",
                   "\"" + shown(line) + "\"");

    long done_later = 0, returned_when_killed = 0;
    const long kills = static_cast<long>(soak::read_lines(work + "/kills").size());
    for (const auto& [token, expected] : sent) {
        const auto files = found.find(token);
        if (files == found.end()) {
            faults.add("a message lost",
                       describe(token, expected) + ": no file of the area holds it");
            continue;
        }
        if (files->second.size() > 1) {
            std::string where;
            for (const Found& file : files->second)
                where += " " + file.name;
            faults.add("a message found more than once", describe(token, expected) + ":" + where);
            continue;
        }
        const Found& file = files->second.front();
        if (!expected.tossed && file.name != expected.sent.file)
            faults.add("a message under another name", describe(token, expected) + ": written as "
                                                           + expected.sent.file + ", found as "
                                                           + file.name);
        const auto mark = last_marks.find(token);
        check_message(token, expected, file, mark == last_marks.end() ? 0 : mark->second.value,
                      mark == last_marks.end() ? nullptr : &mark->second, marks_of[token]);

        const Counts& counts = book.by_token[token];
        if (soak::routing_of(expected.sent.to).returned) {
            // A killed pass may have returned it, and lost its line.
            if (counts.returns == 0 && kills > 0 && file_returned(file.bytes))
                ++returned_when_killed;
            else if (counts.returns != 1)
                faults.add(counts.returns == 0 ? "a message for a stranger not returned"
                                               : "a message returned more than once",
                           describe(token, expected) + ": " + std::to_string(counts.returns)
                               + " returned line(s) without a failure after them");
        }
        if (counts.failed_returns + counts.failed_nicknames > 0)
            ++done_later;
    }

    std::printf("messages: %zu (%ld tossed by crashmail, %ld written slowly); %ld to be returned "
                "(to strangers and former users), %ld to nicknames\n",
                sent.size(), tossed, slow, to_return, to_readdress);
    std::printf("returns: %ld in the passes beside the others, %ld in those on a nearly full disk, "
                "%ld on a full disk, %ld at rest\n",
                total.returns, full.returns, no_room.returns, at_rest.returns);
    std::printf("rewrites that failed, returns and nicknames: %ld and %ld beside the others, %ld "
                "and %ld on a nearly full disk, %ld and %ld on a full disk (%ld messages, done "
                "later)\n",
                total.failed_returns, total.failed_nicknames, full.failed_returns,
                full.failed_nicknames, no_room.failed_returns, no_room.failed_nicknames,
                done_later);
    if (kills > 0)
        std::printf("passes killed: %ld; messages returned by a killed pass: %ld\n", kills,
                    returned_when_killed);
    std::printf("marks: %ld in %zu messages (%ld into a removed file), the longest open %ld ms\n",
                marks, last_marks.size(), into_removed, longest_wait);
    std::printf("messages left alone while being written: %ld\n",
                total.busy_warnings + full.busy_warnings + no_room.busy_warnings);
    if (faults.total() == 0) {
        std::printf("every message accounted for\n");
        return 0;
    }
    faults.print();
    std::printf("%zu fault(s)\n", faults.total());
    return 1;
}
