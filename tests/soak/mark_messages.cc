// Plays the BBS marking messages read: for SECONDS seconds it opens random
// messages of the area for writing, writes a new read count into the header
// in place (the two bytes at 164, with pwrite), as a BBS does when a caller
// reads a message, and records each count it wrote.
//
//   mark_messages AREA RECORD SECONDS SEED
//
// Half of its marks go to messages that came in during the last second,
// which the daemon is likely to be returning just then. It holds each
// message open for writing a few milliseconds before and after its write,
// so that the daemon meets messages being written, and
// marks only a message that is whole: its subject names a token and its
// text ends with the token's last line, or the daemon returned it (the
// daemon writes a message whole, in one step). The counts go up from 1 and
// are never repeated, so the accounting can tell which write came last.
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

// The token of a whole message, "" for one that isn't whole yet.
std::string token_of_whole(int fd)
{
    std::string bytes(8192, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    if (got < static_cast<ssize_t>(soak::header_size))
        return "";
    bytes.resize(static_cast<std::size_t>(got));
    const std::string token =
        soak::token_of_subject(soak::field_value(bytes, soak::subject_at, soak::subject_width));
    if (token.empty())
        return "";
    const std::string_view text = soak::text_of(bytes);
    const std::string last = soak::last_line_for(token);
    const bool ends_whole =
        text.size() >= last.size() && text.substr(text.size() - last.size()) == last;
    const bool returned =
        soak::field_value(bytes, soak::from_at, soak::name_width) == soak::daemon_name;
    return ends_whole || returned ? token : "";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: mark_messages AREA RECORD SECONDS SEED\n");
        return 2;
    }
    const std::string area = argv[1];
    const std::string record = argv[2];
    const std::int64_t end = soak::now_ms() + std::atol(argv[3]) * 1000;
    soak::Random random{std::strtoull(argv[4], nullptr, 10)};

    std::vector<std::string> names;
    std::map<std::string, std::int64_t> first_seen;
    std::vector<std::string> fresh;  // first seen less than a second ago
    std::int64_t listed_at = 0;
    unsigned count = 0;
    long marks = 0, longest_wait = 0;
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
        const std::int64_t opening = soak::now_ms();
        const int fd = ::open((area + "/" + name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;  // gone, or another name now
        mark.open_wait_ms = static_cast<long>(soak::now_ms() - opening);
        mark.links_at_open = links_of(fd);
        soak::sleep_ms(random.between(0, 6));

        mark.token = token_of_whole(fd);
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
    std::printf("mark_messages: %ld marks, the longest open %ld ms\n", marks, longest_wait);
    return 0;
}
