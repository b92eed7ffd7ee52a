// The benchmark's yardstick: the cheapest program that leaves a message area
// exactly as `daemon -uUSERFILE -aALIASFILE` leaves it, with the same reads
// and the same safe rewrite, and nothing more. It shares no code with the
// daemon, so that the two agreeing means something.
//
//   baseline [--group-syncs N | --group-flush N] [--no-sync] -uUSERFILE -aALIASFILE
//            [name words...]
//
// Per message: one open and one read of its first 4286 bytes; the addressee
// decides as in the daemon; every look-up opens the user file afresh and
// reads it in chunks of 364 records (64 KiB) from its first record to the
// first match; nicknames are found in a hash map. A rewrite is a new
// temporary file in the same directory, one write, fdatasync, and a rename
// over the message's name; the directory is synced once at the end.
//
// --group-syncs N writes the temporary files of N rewrites, then starts the
// writeback of all of them (sync_file_range) before it waits for each
// (fdatasync), so the disk works on them at once, then renames them.
// --group-flush N does the same, but hands the kernel the N fdatasyncs in
// one io_uring submission and waits for all their answers at once: each
// file synced on its own, side by side on the kernel's workers.
// --no-sync doesn't sync at all: what a tool that rewrites without care
// costs. Exit status 2 for a wrong command line, 3 where io_uring is refused
// (--group-flush).
//
// It doesn't hold a lease on the message it reads nor swap the files in one
// step: those guard against other programs of a live area, which the
// benchmark's area doesn't have. Console lines: the returned-mail line and
// the few lines of the pass whose cases the benchmark's area can meet.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr std::size_t header_size = 190;
constexpr std::size_t text_size = 4096;
constexpr std::size_t buffer_size = header_size + text_size;
constexpr std::size_t name_field = 36;
constexpr std::size_t to_offset = 36;
constexpr std::size_t record_size = 180;
constexpr std::size_t chunk_records = 364;  // 65,520 bytes, just under 64 KiB

constexpr std::string_view notice_head = "Addressee \"";
constexpr std::string_view notice_tail =
    "\" not known!\r\n"
    "Please re-enter mail but CHECK the usernames with the U option on the main menu\r\n"
    "******* Message returned as follows:\r\n";
constexpr std::string_view gateways[] = {"Telex", "Telegram", "Internet", "Dialcom", "Purolater"};

std::string user_file_path = "/fido/USER.BBS";
std::string alias_file_path = "/fido/ALIASES.BBS";
std::string daemon_name = "Mailer Daemon";
std::size_t group_size = 1;
bool flush_group = false;
bool sync_files = true;

char message[buffer_size];
char chunk[chunk_records * record_size];
std::unordered_map<std::string, std::string> user_of_nickname;

// A text field's value: up to its NUL, or all of it.
std::string_view field(const char* at, std::size_t width)
{
    const void* nul = std::memchr(at, '\0', width);
    return {at, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - at) : width};
}

std::string_view addressee()
{
    return field(message + to_offset, name_field);
}

// The first 35 characters and a NUL at the start of the field; the bytes
// behind stay.
void store_name(char* at, std::string_view name)
{
    const std::size_t length = name.size() < name_field ? name.size() : name_field - 1;
    std::memmove(at, name.data(), length);
    at[length] = '\0';
}

bool begins_with(std::string_view name, std::string_view prefix)
{
    return name.substr(0, prefix.size()) == prefix;
}

// --- The alias file -------------------------------------------------------

// One line as read in DOS text mode: CR LF is LF, a Ctrl-Z ends the file, a
// read takes at most 1023 characters. Entries go in up to the line's first
// fault; the first entry of a nickname decides.
void parse_alias_line(std::string_view line)
{
    std::size_t at = 0;
    const auto skip = [&](std::string_view set) {
        while (at < line.size() && set.find(line[at]) != std::string_view::npos)
            ++at;
    };
    // A run of quotes opens the name, the next quote closes it.
    const auto quoted = [&](std::string& name) {
        skip("\"");
        const std::size_t end = line.find('"', at);
        if (end == std::string_view::npos)
            return false;
        name = line.substr(at, std::min<std::size_t>(end - at, name_field - 1));
        at = end + 1;
        return true;
    };
    std::string user;
    std::string nickname;
    skip(" \t\b");
    if (at >= line.size() || line[at] != '"' || !quoted(user))
        return;
    skip("\b\t =");
    if (at >= line.size() || line[at] != '"' || !quoted(nickname))
        return;
    user_of_nickname.try_emplace(nickname, user);
    for (;;) {
        skip("\b\t ,");
        if (at >= line.size() || line[at] != '"' || !quoted(nickname))
            return;
        user_of_nickname.try_emplace(nickname, user);
    }
}

bool load_aliases()
{
    const int fd = ::open(alias_file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string bytes;
    char block[65536];
    ssize_t got;
    while ((got = ::read(fd, block, sizeof block)) > 0)
        bytes.append(block, static_cast<std::size_t>(got));
    ::close(fd);
    bytes.resize(std::min(bytes.size(), bytes.find('\x1a')));
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            text += bytes[i];
    }
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        end = std::min(end, start + 1023);
        std::string_view line(text.data() + start, end - start);
        line = line.substr(0, line.find('\n'));
        // A NUL in a line ends its text, as it does for a C string.
        line = line.substr(0, line.find('\0'));
        parse_alias_line(line);
        start = end;
    }
    return true;
}

// --- The user file -------------------------------------------------------

// -1 when the file can't be read. The addressee has at most 36 characters,
// so its NUL always falls inside a record.
int find_user(std::string_view name)
{
    if (name.empty())
        return 1;
    const int fd = ::open(user_file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const std::size_t n = name.size();
    int found = 0;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            found = -1;
            break;
        }
        const auto filled = static_cast<std::size_t>(got);
        const std::size_t whole = filled - filled % record_size;
        for (const char* record = chunk; record < chunk + whole; record += record_size) {
            if (record[0] == name[0] && record[n] == '\0'
                && std::memcmp(record, name.data(), n) == 0) {
                found = 1;
                break;
            }
        }
        if (!found && whole < filled) {
            // A cut last record reads as its bytes followed by NULs.
            char last[record_size] = {};
            std::memcpy(last, chunk + whole, filled - whole);
            found = last[n] == '\0' && std::memcmp(last, name.data(), n) == 0;
        }
        // A regular file gives all it has left: a short read is its end.
        if (found || filled < sizeof chunk)
            break;
    }
    ::close(fd);
    return found;
}

// --- One io_uring submission of a group's fdatasyncs ---------------------

struct Uring {
    int fd = -1;
    unsigned* sq_tail = nullptr;
    unsigned sq_mask = 0;
    unsigned* sq_array = nullptr;
    io_uring_sqe* sqes = nullptr;
    unsigned* cq_head = nullptr;
    unsigned* cq_tail = nullptr;
    unsigned cq_mask = 0;
    io_uring_cqe* cqes = nullptr;
} uring;

bool set_up_uring(unsigned entries)
{
    io_uring_params p{};
    uring.fd = static_cast<int>(::syscall(__NR_io_uring_setup, entries, &p));
    if (uring.fd < 0)
        return false;
    const std::size_t ring_size = std::max(p.sq_off.array + p.sq_entries * sizeof(unsigned),
                                           p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe));
    void* rings = ::mmap(nullptr, ring_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                         uring.fd, IORING_OFF_SQ_RING);
    void* sqes = ::mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_POPULATE, uring.fd, IORING_OFF_SQES);
    if (!(p.features & IORING_FEAT_SINGLE_MMAP) || rings == MAP_FAILED || sqes == MAP_FAILED)
        return false;
    char* r = static_cast<char*>(rings);
    uring.sq_tail = reinterpret_cast<unsigned*>(r + p.sq_off.tail);
    uring.sq_mask = *reinterpret_cast<unsigned*>(r + p.sq_off.ring_mask);
    uring.sq_array = reinterpret_cast<unsigned*>(r + p.sq_off.array);
    uring.sqes = static_cast<io_uring_sqe*>(sqes);
    uring.cq_head = reinterpret_cast<unsigned*>(r + p.cq_off.head);
    uring.cq_tail = reinterpret_cast<unsigned*>(r + p.cq_off.tail);
    uring.cq_mask = *reinterpret_cast<unsigned*>(r + p.cq_off.ring_mask);
    uring.cqes = reinterpret_cast<io_uring_cqe*>(r + p.cq_off.cqes);
    return true;
}

// fdatasync of every file, all in one submission; false when any failed.
template <typename Files> bool flush_all(const Files& files)
{
    unsigned tail = *uring.sq_tail;
    for (const auto& file : files) {
        const unsigned at = tail++ & uring.sq_mask;
        io_uring_sqe& sqe = uring.sqes[at];
        std::memset(&sqe, 0, sizeof sqe);
        sqe.opcode = IORING_OP_FSYNC;
        sqe.fd = file.fd;
        sqe.fsync_flags = IORING_FSYNC_DATASYNC;
        uring.sq_array[at] = at;
    }
    __atomic_store_n(uring.sq_tail, tail, __ATOMIC_RELEASE);
    const auto count = static_cast<unsigned>(files.size());
    unsigned answered = 0;
    bool all_synced = true;
    for (unsigned to_submit = count; answered < count;) {
        const long entered = ::syscall(__NR_io_uring_enter, uring.fd, to_submit, count - answered,
                                       IORING_ENTER_GETEVENTS, nullptr, 0);
        if (entered < 0 && errno != EINTR)
            return false;
        if (entered > 0)
            to_submit -= static_cast<unsigned>(entered);
        unsigned head = *uring.cq_head;
        for (; head != __atomic_load_n(uring.cq_tail, __ATOMIC_ACQUIRE); ++head, ++answered)
            all_synced = all_synced && uring.cqes[head & uring.cq_mask].res == 0;
        __atomic_store_n(uring.cq_head, head, __ATOMIC_RELEASE);
    }
    return all_synced;
}

// --- Rewrites -------------------------------------------------------------

struct Pending {
    int fd;
    std::string temporary;
    std::string name;
};
std::vector<Pending> pending;
bool renamed_any = false;
unsigned long temporary_count = 0;

void finish_pending()
{
    if (sync_files && pending.size() > 1) {
        for (Pending& p : pending)
            ::sync_file_range(p.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    const bool flush = sync_files && flush_group && !pending.empty();
    if (flush && !flush_all(pending))
        std::perror("io_uring fdatasync");
    for (Pending& p : pending) {
        if (sync_files && !flush && ::fdatasync(p.fd) != 0)
            std::perror("fdatasync");
        ::close(p.fd);
    }
    for (Pending& p : pending) {
        if (::rename(p.temporary.c_str(), p.name.c_str()) != 0)
            std::perror("rename");
        renamed_any = true;
    }
    pending.clear();
}

bool rewrite(const std::string& name)
{
    const std::size_t size = header_size + std::strlen(message + header_size);
    const std::string temporary =
        ".baseline-" + std::to_string(::getpid()) + "-" + std::to_string(++temporary_count);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, message + written, size - written);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    pending.push_back({fd, temporary, name});
    if (pending.size() >= group_size)
        finish_pending();
    return true;
}

void return_to_sender(const std::string& file)
{
    char* to = message + to_offset;
    const std::string not_found(addressee());
    std::printf("-mail to \"%s\" returned to sender\n", not_found.c_str());
    char saved[name_field];
    store_name(saved, not_found);
    store_name(to, std::string(field(message, name_field)));
    store_name(message, daemon_name);

    char* text = message + header_size;
    const std::size_t notice = notice_head.size() + std::strlen(saved) + notice_tail.size();
    text[text_size - 1 - notice] = '\0';
    const std::string old_text(text);
    std::string new_text = std::string(notice_head) + saved + std::string(notice_tail) + old_text;
    std::memcpy(text, new_text.c_str(), new_text.size() + 1);
    if (!rewrite(file))
        std::printf("Cannot reopen %s for write!\n", file.c_str());
}

void route(const std::string& file)
{
    if (begins_with(addressee(), daemon_name))
        return;
    for (std::string_view gateway : gateways) {
        if (begins_with(addressee(), gateway))
            return;
    }
    const auto alias = user_of_nickname.find(std::string(addressee()));
    if (alias != user_of_nickname.end()) {
        store_name(message + to_offset, alias->second);
        if (!rewrite(file))
            std::printf("Error: Failed to rewrite %s message to \"%s\" (\"%s\")\n", file.c_str(),
                        alias->second.c_str(), alias->first.c_str());
    }
    if (begins_with(addressee(), "All"))
        return;
    switch (find_user(addressee())) {
    case 1:
        return;
    case 0:
        return_to_sender(file);
        return;
    default:
        std::printf("Error: %s not found\n", user_file_path.c_str());
        return;
    }
}

bool has_message_extension(std::string_view name)
{
    if (name.size() < 4 || name[0] == '.')
        return false;
    const std::string_view e = name.substr(name.size() - 4);
    return e[0] == '.' && (e[1] | 0x20) == 'm' && (e[2] | 0x20) == 's' && (e[3] | 0x20) == 'g';
}

bool parse_arguments(int argc, char* argv[])
{
    bool first_word = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--no-sync") {
            sync_files = false;
        } else if ((arg == "--group-syncs" || arg == "--group-flush") && i + 1 < argc) {
            flush_group = arg == "--group-flush";
            group_size = std::strtoul(argv[++i], nullptr, 10);
            if (group_size == 0)
                return false;
        } else if (arg.starts_with("-u") || arg.starts_with("-U")) {
            user_file_path = arg.substr(2);
        } else if (arg.starts_with("-a") || arg.starts_with("-A")) {
            alias_file_path = arg.substr(2);
        } else if (arg.starts_with("-")) {
            return false;
        } else {
            daemon_name = first_word ? std::string(arg) : daemon_name + " " + std::string(arg);
            first_word = daemon_name.empty();
        }
    }
    daemon_name.resize(std::min<std::size_t>(daemon_name.size(), 35));
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (!parse_arguments(argc, argv)) {
        std::fprintf(stderr, "usage: baseline [--group-syncs N | --group-flush N] [--no-sync] "
                             "-uUSERFILE -aALIASFILE [name words...]\n");
        return 2;
    }
    if (flush_group && !set_up_uring(static_cast<unsigned>(group_size))) {
        std::fprintf(stderr, "baseline: io_uring: %s\n", std::strerror(errno));
        return 3;
    }
    const int user_fd = ::open(user_file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (user_fd < 0) {
        std::printf("Error: %s not found\n", user_file_path.c_str());
        return 1;
    }
    ::close(user_fd);
    if (!alias_file_path.empty() && !load_aliases()) {
        std::printf("Error: %s not found\n", alias_file_path.c_str());
        return 1;
    }

    // All names first: a renamed file must not be met again.
    std::vector<std::string> names;
    DIR* directory = ::opendir(".");
    if (!directory)
        return 1;
    while (const dirent* entry = ::readdir(directory)) {
        struct stat status;
        if (has_message_extension(entry->d_name)
            && (entry->d_type == DT_REG
                || (entry->d_type == DT_UNKNOWN && ::lstat(entry->d_name, &status) == 0
                    && S_ISREG(status.st_mode))))
            names.emplace_back(entry->d_name);
    }
    ::closedir(directory);

    for (const std::string& name : names) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::printf("Error: %s not found\n", name.c_str());
            continue;
        }
        // A regular file gives all it has up to the size asked in one read.
        const ssize_t got = ::read(fd, message, sizeof message);
        ::close(fd);
        const std::size_t filled = got > 0 ? static_cast<std::size_t>(got) : 0;
        std::memset(message + filled, 0, sizeof message - filled);
        if (!std::memchr(message + header_size, '\0', text_size)) {
            std::printf("Warning: %s has more than 4095 characters of text, left alone\n",
                        name.c_str());
            continue;
        }
        route(name);
    }
    finish_pending();

    if (renamed_any && sync_files) {
        const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
            std::perror("fsync of the directory");
        if (fd >= 0)
            ::close(fd);
    }
    return 0;
}
