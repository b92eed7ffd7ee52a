// Plays the BBS marking messages read: for SECONDS seconds it opens random
// messages of the area for writing, writes a new read count into the header
// in place (the two bytes at 164, with pwrite), as a BBS does when a caller
// reads a message, and records each count it wrote.
//
//   mark_messages AREA RECORD TORN SECONDS SEED quick|slow
//
// Two of them run at once, each marking its own half of the messages
// (soak::marker_of), so that the counts of a message come from one of them,
// one after the other. The quick one holds a message open for writing a few
// milliseconds before and after its write, so that the daemon meets
// messages being written; the slow one holds it 50 to 200 ms before its
// write, as a caller takes time to read: a daemon that read and replaced a
// message held so would have the marker write into the file it replaced.
// Half of the marks go to messages that came in during the last second,
// which the daemon is likely to be routing just then. Only a message that
// is whole (soak::is_whole) is marked. The counts go up from 1 and come
// back to 1 only after 65535, so the accounting can tell which write came
// last.
//
// A message once read whole must be whole at every later read: no program
// of the soak writes a message's text again, and the daemon swaps a new
// content in whole. Each read that finds it otherwise goes into TORN.
//
// Each line of RECORD is written after the file is closed: the token, the
// count, the file's name, the file's links when the open returned and at
// the close (0: the count went into a file that had been removed), and how
// long the open took (a daemon's lease makes it wait).

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "soak.h"

namespace {

std::vector<std::string> message_names(const std::string& area)
{
    std::vector<std::string> names;
    DIR* directory = ::opendir(area.c_str());
    if (!directory)
        return names;
    while (const dirent* entry = ::readdir(directory)) {
        if (soak::is_message_name(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    ::closedir(directory);
    return names;
}

unsigned links_of(int fd)
{
    struct stat status;
    return ::fstat(fd, &status) == 0 ? static_cast<unsigned>(status.st_nlink) : 0;
}

// What the marker read of a message: its token ("" when the header isn't
// there or isn't the soak's) and whether the message is whole.
struct Seen {
    std::string token;
    bool whole = false;
    std::size_t size = 0;
};

Seen read_message(int fd)
{
    std::string bytes(8192, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    Seen seen;
    seen.size = got > 0 ? static_cast<std::size_t>(got) : 0;
    bytes.resize(seen.size);
    if (seen.size < soak::header_size)
        return seen;
    seen.token =
        soak::token_of_subject(soak::field_value(bytes, soak::subject_at, soak::subject_width));
    seen.whole = !seen.token.empty() && soak::is_whole(bytes, seen.token);
    return seen;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string kind = argc == 7 ? argv[6] : "";
    if (kind != "quick" && kind != "slow") {
        std::fprintf(stderr, "usage: mark_messages AREA RECORD TORN SECONDS SEED quick|slow\n");
        return 2;
    }
    const bool slow = kind == "slow";
    const std::string area = argv[1];
    const std::string record = argv[2];
    const std::string torn_record = argv[3];
    const std::int64_t end = soak::now_ms() + std::atol(argv[4]) * 1000;
    soak::Random random{std::strtoull(argv[5], nullptr, 10)};

    std::vector<std::string> names;
    std::map<std::string, std::int64_t> first_seen;
    std::map<std::string, std::string> whole_before;  // names read whole, with their tokens
    std::vector<std::string> fresh;                   // first seen less than a second ago
    std::int64_t listed_at = 0;
    unsigned count = 0;
    long marks = 0, longest_wait = 0, torn_reads = 0;
    while (soak::now_ms() < end) {
        if (soak::now_ms() - listed_at > 100) {
            names = message_names(area);
            listed_at = soak::now_ms();
            fresh.clear();
            for (const std::string& name : names) {
                const std::int64_t seen = first_seen.emplace(name, listed_at).first->second;
                if (listed_at - seen < 1000)
                    fresh.push_back(name);
            }
        }
        if (names.empty()) {
            soak::sleep_ms(10);
            continue;
        }
        const std::vector<std::string>& from = !fresh.empty() && random.percent(50) ? fresh : names;
        const std::string name = from[random.below(from.size())];

        soak::Mark mark;
        mark.file = name;
        const std::int64_t opening = soak::now_us();
        const int fd = ::open((area + "/" + name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;  // gone, or another name now
        const std::int64_t waited_us = soak::now_us() - opening;
        mark.open_wait_ms = static_cast<long>(waited_us / 1000);
        mark.links_at_open = links_of(fd);
        // An open that waited was let go by the daemon just now: a daemon
        // that wrote the message in place would be writing it this moment,
        // so the marker reads and writes at once. Otherwise it holds the
        // message a while, for the daemon to find it being written.
        if (waited_us < 1000)
            soak::sleep_ms(slow ? random.between(50, 200) : random.between(0, 6));

        const Seen seen = read_message(fd);
        const auto earlier = whole_before.find(name);
        if (earlier != whole_before.end() && !seen.whole) {
            const soak::Torn torn{earlier->second, name, seen.size};
            if (!soak::append_line(torn_record, soak::torn_line(torn))) {
                std::fprintf(stderr, "mark_messages: cannot write %s\n", torn_record.c_str());
                return 1;
            }
            ++torn_reads;
        }
        if (seen.whole)
            whole_before[name] = seen.token;
        const bool ours = seen.whole && soak::marker_of(seen.token) == (slow ? 1 : 0);
        mark.token = ours ? seen.token : "";
        bool written = false;
        if (!mark.token.empty()) {
            mark.value = count % 65535 + 1;
            const unsigned char bytes[2] = {static_cast<unsigned char>(mark.value & 0xff),
                                            static_cast<unsigned char>(mark.value >> 8)};
            written = ::pwrite(fd, bytes, 2, soak::times_read_at) == 2;
            if (!written)
                std::fprintf(stderr, "mark_messages: cannot write %s: %s\n", name.c_str(),
                             std::strerror(errno));
            soak::sleep_ms(random.between(0, 6));
            mark.links_at_close = links_of(fd);
        }
        if (::close(fd) != 0)
            written = false;
        if (written) {
            ++count;
            ++marks;
            longest_wait = std::max(longest_wait, mark.open_wait_ms);
            if (!soak::append_line(record, soak::mark_line(mark))) {
                std::fprintf(stderr, "mark_messages: cannot write %s\n", record.c_str());
                return 1;
            }
        }
        soak::sleep_ms(random.between(0, 3));
    }
    std::printf("mark_messages %s: %ld marks, the longest open %ld ms, %ld torn reads\n",
                kind.c_str(), marks, longest_wait, torn_reads);
    return 0;
}
