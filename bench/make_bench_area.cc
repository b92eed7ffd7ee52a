// Writes a synthetic message area for the benchmark into a directory: the
// messages 1.MSG to M.MSG with headers and texts as tossers write them, a
// user file USER.BBS of U records and an alias file ALIASES.BBS. The same
// options give the same bytes on every machine.
//
//   make_bench_area DIRECTORY [--messages M] [--users U] [--unknown PERCENT]
//                   [--aliases LINES] [--seed N]
//
// Of the messages, PERCENT (20 by default) go to names the user file lacks,
// 5 % to nicknames of the alias file, 3 % to "All", 2 % to a gateway and 1 %
// to the daemon itself; the rest go to users of the user file, spread evenly
// over it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr std::size_t header_size = 190;
constexpr std::size_t name_field = 36;
constexpr std::size_t record_size = 180;

struct Options {
    std::string directory;
    long messages = 2000;
    long users = 2000;
    long unknown_percent = 20;
    long alias_lines = 300;
    std::uint64_t seed = 8;
};

// splitmix64: small, fast and the same everywhere.
struct Random {
    std::uint64_t state;

    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    // A number from 0 to n - 1.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    long between(long low, long high) { return low + static_cast<long>(below(high - low + 1)); }
    bool percent(unsigned p) { return below(100) < p; }
    template <typename T, std::size_t N> const T& pick(const T (&items)[N])
    {
        return items[below(N)];
    }
};

// None of them begins with "All", a gateway's keyword or the daemon's name.
const char* const first_names[] = {
    "James",   "Mary",     "John",    "Patricia", "Robert",  "Jennifer", "Michael",  "Linda",
    "William", "Barbara",  "David",   "Susan",    "Richard", "Jessica",  "Joseph",   "Sarah",
    "Thomas",  "Karen",    "Charles", "Nancy",    "Daniel",  "Lisa",     "Matthew",  "Betty",
    "Anthony", "Sandra",   "Mark",    "Ashley",   "Donald",  "Emily",    "Steven",   "Donna",
    "Paul",    "Michelle", "Andrew",  "Dorothy",  "Joshua",  "Carol",    "Kenneth",  "Amanda",
    "Kevin",   "Melissa",  "Brian",   "Deborah",  "George",  "Rebecca",  "Edward",   "Sharon",
    "Ronald",  "Laura",    "Timothy", "Cynthia",  "Jason",   "Kathleen", "Jeffrey",  "Helen",
    "Ryan",    "Angela",   "Jacob",   "Brenda",   "Gary",    "Pamela",   "Nicholas", "Nicole",
    "Eric",    "Emma",     "Stephen", "Ruth",     "Larry",   "Janet",    "Justin",   "Maria",
    "Scott",   "Heather",  "Frank",   "Diane",    "Gregory", "Julie",    "Raymond",  "Joyce",
};
const char* const last_names[] = {
    "Smith",     "Johnson",  "Williams",  "Brown",  "Jones",      "Garcia",   "Miller",   "Davis",
    "Rodriguez", "Martinez", "Hernandez", "Lopez",  "Gonzalez",   "Wilson",   "Anderson", "Taylor",
    "Moore",     "Jackson",  "Martin",    "Lee",    "Perez",      "Thompson", "White",    "Harris",
    "Sanchez",   "Clark",    "Ramirez",   "Lewis",  "Robinson",   "Walker",   "Young",    "Hall",
    "Wright",    "King",     "Hill",      "Scott",  "Green",      "Adams",    "Baker",    "Nelson",
    "Carter",    "Mitchell", "Roberts",   "Turner", "Phillips",   "Campbell", "Parker",   "Evans",
    "Edwards",   "Collins",  "Stewart",   "Morris", "Rogers",     "Reed",     "Cook",     "Morgan",
    "Bell",      "Murphy",   "Bailey",    "Cooper", "Richardson", "Cox",      "Howard",   "Ward",
    "Peterson",  "Gray",     "James",     "Watson", "Brooks",     "Kelly",    "Sanders",  "Price",
    "Bennett",   "Wood",     "Barnes",    "Ross",   "Henderson",  "Coleman",  "Jenkins",  "Perry",
};
constexpr std::size_t first_count = std::size(first_names);
constexpr std::size_t last_count = std::size(last_names);

// The k-th name of an endless list without repeats: first name, maybe a
// middle initial, last name, and past 172,800 names a number.
std::string person_name(std::size_t k)
{
    std::string name = first_names[k % first_count];
    const std::size_t rest = k / first_count;
    const std::size_t last = rest % last_count;
    const std::size_t middle = (rest / last_count) % 27;
    const std::size_t round = rest / last_count / 27;
    if (middle > 0) {
        name += ' ';
        name += static_cast<char>('A' + middle - 1);
        name += '.';
    }
    name += ' ';
    name += last_names[last];
    if (round > 0) {
        name += ' ';
        name += std::to_string(round + 1);
    }
    return name;
}

const char* const handles[] = {
    "Sparky",   "Wizard", "Zorro",  "Blackbeard", "Moonraker", "Ghost", "Dragon", "Falcon",
    "Viking",   "Raven",  "Nomad",  "Phantom",    "Cobra",     "Tiger", "Shadow", "Rebel",
    "Maverick", "Ace",    "Bandit", "Comet",      "Dune",      "Echo",  "Flint",  "Gizmo",
};
const char* const gateway_addressees[] = {
    "Telex Office", "Telegram", "Internet", "Internet Gateway", "Dialcom Mail", "Purolater",
};
const char* const all_addressees[] = {"All", "All", "All Sysops", "Alliance Desk"};
const char* const subjects[] = {
    "Re: Your old modem",     "Lunch on Friday?",   "New files this week",
    "Re: Re: nodelist diff",  "Help with my setup", "Meeting at the club",
    "Echomail problems",      "Re: Lost packets",   "Wanted: 2400 baud modem",
    "Greetings from Hamburg", "Re: Zmodem resume",  "Points and nodes",
    "About the next meeting", "Re: Your question",  "Test, please ignore",
};
const char* const programs[] = {
    "GoldED+/LNX 1.1.5-b20170303",
    "FMail-W32 2.1.0.18",
    "timEd/2 1.10.y2k",
    "MsgEd TE 6.3",
};
const char* const bbs_names[] = {
    "The Lighthouse BBS", "Night Owl's Nest", "Data Harbour", "Silicon Swamp", "Point Zero",
};
const char* const words[] = {
    "the",    "mail",    "node",     "point",  "echo",   "area",  "file", "modem", "call",
    "sysop",  "message", "please",   "thanks", "will",   "have",  "with", "from",  "night",
    "packet", "tosser",  "mailer",   "setup",  "config", "baud",  "line", "week",  "again",
    "know",   "would",   "could",    "about",  "there",  "their", "soon", "phone", "board",
    "users",  "netmail", "nodelist", "zone",   "region", "hub",   "host", "route", "crash",
};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const cities[] = {"Hamburg", "Berlin", "Oslo", "Leeds", "Utrecht", "Graz", "Lund"};

void put_word(unsigned char* at, unsigned value)
{
    at[0] = static_cast<unsigned char>(value & 0xff);
    at[1] = static_cast<unsigned char>((value >> 8) & 0xff);
}

// A name field: the name and a NUL; now and then the end of a longer name
// typed earlier stays behind the NUL, as some editors leave it.
void put_name(unsigned char* field, const std::string& name, Random& random)
{
    std::memset(field, 0, name_field);
    std::memcpy(field, name.data(), std::min(name.size(), name_field - 1));
    if (random.percent(10)) {
        const std::string old = "Somebody Else Entirely, Esq.";
        for (std::size_t i = name.size() + 1; i < name_field - 1 && i < old.size(); ++i)
            field[i] = static_cast<unsigned char>(old[i]);
    }
}

std::string address(Random& random)
{
    return "2:" + std::to_string(random.between(240, 280)) + "/"
           + std::to_string(random.between(1, 2000));
}

// The text as a tosser leaves it: kludge lines, the body, the tear line, the
// origin line, SEEN-BY and PATH; every line ends with a CR. About `length`
// bytes long (a short text gets fewer kludges).
std::string message_text(std::size_t length, Random& random)
{
    const std::string from = address(random);
    const std::string to = address(random);
    const std::string program = random.pick(programs);
    std::string head = "\x01INTL " + to + " " + from + "\r";
    head += "\x01MSGID: " + from + " " + std::to_string(random.next() % 0xffffffffu) + "\r";
    if (random.percent(40))
        head += "\x01REPLY: " + to + " " + std::to_string(random.next() % 0xffffffffu) + "\r";
    head += "\x01PID: " + program + "\r";
    if (length > 500) {
        head += "\x01TZUTC: 0100\r\x01"
                "CHRS: CP437 2\r";
        if (random.percent(30))
            head += "\x01"
                    "FMPT "
                    + std::to_string(random.between(1, 20)) + "\r";
    }
    std::string tail =
        "\r--- " + program + "\r * Origin: " + random.pick(bbs_names) + " (" + from + ")\r";
    if (length > 400) {
        tail += "SEEN-BY: 280/1 " + std::to_string(random.between(2, 999)) + " "
                + std::to_string(random.between(1000, 2000)) + "\r";
        tail += "\x01PATH: 280/1 " + std::to_string(random.between(2, 999)) + "\r";
    }

    const std::size_t fixed = head.size() + tail.size();
    const std::size_t body_length = length > fixed + 40 ? length - fixed : 40;
    std::string body;
    std::size_t line_start = 0;
    while (body.size() < body_length) {
        const std::string_view word = random.pick(words);
        if (body.size() - line_start + word.size() > 70) {
            body += '\r';
            line_start = body.size();
        } else if (body.size() > line_start) {
            body += ' ';
        }
        body += word;
    }
    body.resize(body_length - 1);
    body += '\r';
    return head + body + tail;
}

bool write_file(const std::string& path, const std::string& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "make_bench_area: cannot create %s\n", path.c_str());
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "make_bench_area: cannot write %s\n", path.c_str());
        return false;
    }
    // Dated a day back: the files of an area at rest, which nothing waits
    // for to settle. (The copies of run.sh keep the dates.)
    const timespec a_day_ago[2] = {{std::time(nullptr) - 86400, 0},
                                   {std::time(nullptr) - 86400, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), a_day_ago, 0) != 0) {
        std::fprintf(stderr, "make_bench_area: cannot date %s\n", path.c_str());
        return false;
    }
    return true;
}

struct Alias {
    std::string user;
    std::vector<std::string> nicknames;
};

int usage()
{
    std::fprintf(stderr, "usage: make_bench_area DIRECTORY [--messages M] [--users U] "
                         "[--unknown PERCENT] [--aliases LINES] [--seed N]\n");
    return 2;
}

bool parse(int argc, char* argv[], Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        long* target = nullptr;
        if (arg == "--messages")
            target = &options.messages;
        else if (arg == "--users")
            target = &options.users;
        else if (arg == "--unknown")
            target = &options.unknown_percent;
        else if (arg == "--aliases")
            target = &options.alias_lines;
        else if (arg == "--seed" && i + 1 < argc) {
            options.seed = std::strtoull(argv[++i], nullptr, 10);
            continue;
        } else if (arg.starts_with("--") || !options.directory.empty())
            return false;
        else {
            options.directory = arg;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        char* end;
        *target = std::strtol(argv[++i], &end, 10);
        if (*end != '\0' || *target < 0)
            return false;
    }
    return !options.directory.empty() && options.users > 0 && options.unknown_percent <= 89
           && options.alias_lines > 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    Options options;
    if (!parse(argc, argv, options))
        return usage();
    Random random{options.seed};
    const std::string dir = options.directory + "/";
    const auto users = static_cast<std::size_t>(options.users);

    // The user file in a shuffled order, so known addressees lie all over it.
    std::vector<std::size_t> order(users);
    for (std::size_t i = 0; i < users; ++i)
        order[i] = i;
    for (std::size_t i = users; i > 1; --i)
        std::swap(order[i - 1], order[random.below(i)]);
    std::string user_file(users * record_size, '\0');
    for (std::size_t i = 0; i < users; ++i) {
        char* record = user_file.data() + i * record_size;
        const std::string name = person_name(order[i]);
        std::memcpy(record, name.data(), name.size());
        const std::string city = random.pick(cities);
        std::memcpy(record + 36, city.data(), city.size());
        for (std::size_t b = 62; b < 78; ++b)  // a password hash, say
            record[b] = static_cast<char>(random.next() & 0xff);
        put_word(reinterpret_cast<unsigned char*>(record + 100),
                 static_cast<unsigned>(random.between(0, 5000)));
    }
    if (!write_file(dir + "USER.BBS", user_file))
        return 1;

    // Names the user file lacks: people of other systems, and known names
    // typed in the wrong case or with a blank behind.
    const auto unknown_name = [&](Random& r) {
        switch (r.below(4)) {
        case 0: {
            std::string name = person_name(r.below(users));
            for (char& c : name)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            return name;
        }
        case 1:
            return person_name(r.below(users)) + " ";
        default:
            return person_name(users + r.below(5000));
        }
    };

    // The alias file: most lines for users of the user file, some for names
    // it lacks; now and then a nickname given again on a later line, where
    // the earlier line still decides.
    std::vector<Alias> aliases;
    std::vector<std::string> nicknames;
    for (long line = 0; line < options.alias_lines; ++line) {
        Alias alias;
        alias.user = random.percent(95) ? person_name(random.below(users)) : unknown_name(random);
        const long count = random.between(1, 3);
        for (long n = 0; n < count; ++n) {
            std::string nickname =
                std::string(random.pick(handles)) + std::to_string(nicknames.size());
            alias.nicknames.push_back(nickname);
            nicknames.push_back(nickname);
        }
        if (line > 10 && random.percent(5))
            alias.nicknames.push_back(nicknames[random.below(nicknames.size() - count)]);
        aliases.push_back(alias);
    }
    std::string alias_file;
    for (const Alias& alias : aliases) {
        alias_file += random.percent(10) ? "\t\"" : "\"";
        alias_file += alias.user + (random.percent(70) ? "\" = " : "\" ");
        for (std::size_t n = 0; n < alias.nicknames.size(); ++n)
            alias_file += (n > 0 ? ", \"" : "\"") + alias.nicknames[n] + "\"";
        alias_file += "\r\n";
    }
    if (!write_file(dir + "ALIASES.BBS", alias_file))
        return 1;

    // Exact shares, dealt out in a shuffled order.
    enum Kind { known, unknown, nickname, all, gateway, daemon };
    const auto messages = static_cast<std::size_t>(options.messages);
    const auto share = [&](long percent) {
        return static_cast<std::size_t>((messages * percent + 50) / 100);
    };
    std::vector<Kind> kinds;
    kinds.insert(kinds.end(), share(options.unknown_percent), unknown);
    kinds.insert(kinds.end(), share(5), nickname);
    kinds.insert(kinds.end(), share(3), all);
    kinds.insert(kinds.end(), share(2), gateway);
    kinds.insert(kinds.end(), share(1), daemon);
    kinds.resize(std::min(kinds.size(), messages));
    kinds.insert(kinds.end(), messages - kinds.size(), known);
    for (std::size_t i = kinds.size(); i > 1; --i)
        std::swap(kinds[i - 1], kinds[random.below(i)]);

    for (std::size_t m = 0; m < messages; ++m) {
        std::string to;
        switch (kinds[m]) {
        case known:
            to = person_name(random.below(users));
            break;
        case unknown:
            to = unknown_name(random);
            break;
        case nickname:
            to = nicknames[random.below(nicknames.size())];
            break;
        case all:
            to = random.pick(all_addressees);
            break;
        case gateway:
            to = random.pick(gateway_addressees);
            break;
        case daemon:
            to = "Mailer Daemon";
            break;
        }
        const std::string from =
            random.percent(90) ? person_name(random.below(users)) : unknown_name(random);

        std::string bytes(header_size, '\0');
        auto* header = reinterpret_cast<unsigned char*>(bytes.data());
        put_name(header + 0, from, random);
        put_name(header + 36, to, random);
        const std::string subject = random.pick(subjects);
        std::memcpy(header + 72, subject.data(), subject.size());
        std::snprintf(reinterpret_cast<char*>(header + 144), 20,
                      "%02ld %s %02ld  %02ld:%02ld:%02ld", random.between(1, 28),
                      random.pick(months), random.between(90, 99), random.between(0, 23),
                      random.between(0, 59), random.between(0, 59));
        put_word(header + 164, static_cast<unsigned>(random.between(0, 3)));     // timesRead
        put_word(header + 166, static_cast<unsigned>(random.between(1, 2000)));  // destNode
        put_word(header + 168, static_cast<unsigned>(random.between(1, 2000)));  // origNode
        put_word(header + 172, 280);                                             // origNet
        put_word(header + 174, 280);                                             // destNet
        put_word(header + 186, random.percent(50) ? 0x0101u : 0x0100u);          // Attribute
        bytes += message_text(static_cast<std::size_t>(random.between(200, 3000)), random);
        bytes += '\0';  // tossers end the text with a NUL
        if (!write_file(dir + std::to_string(m + 1) + ".MSG", bytes))
            return 1;
    }
    return 0;
}
