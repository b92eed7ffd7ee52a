// Plays a program that writes new messages straight into the area, slowly:
// for SECONDS seconds it creates message after message, each in two to six
// pieces some milliseconds apart (a piece may end inside the header), the
// file open for writing from its creation to its last byte.
//
//   write_slowly AREA RECORD SECONDS SEED
//
// The messages are S00001.MSG, S00002.MSG, ..., names no tosser of the
// area takes. Each one's line goes into RECORD once it is closed.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "soak.h"

namespace {

bool write_piece(int fd, std::string_view piece)
{
    while (!piece.empty()) {
        const ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: write_slowly AREA RECORD SECONDS SEED\n");
        return 2;
    }
    const std::string area = argv[1];
    const std::string record = argv[2];
    const std::int64_t end = soak::now_ms() + std::atol(argv[3]) * 1000;
    soak::Random random{std::strtoull(argv[4], nullptr, 10)};
    soak::Nicknames nicknames{soak::first_slow_nickname,
                              soak::first_slow_nickname + soak::nicknames_each};

    long messages = 0;
    for (int number = 1; soak::now_ms() < end; ++number) {
        char token[16];
        std::snprintf(token, sizeof token, "S%05d", number);
        const soak::Names names = soak::pick_names(random, token, nicknames);
        const std::string bytes = soak::slow_message_file(token, names);
        const std::string name = std::string(token) + ".MSG";

        std::vector<std::size_t> cuts;
        const long pieces = random.between(2, 6);
        for (long p = 1; p < pieces; ++p)
            cuts.push_back(1 + random.below(bytes.size() - 1));
        cuts.push_back(bytes.size());
        std::sort(cuts.begin(), cuts.end());

        const int fd =
            ::open((area + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "write_slowly: cannot create %s: %s\n", name.c_str(),
                         std::strerror(errno));
            return 1;
        }
        std::size_t at = 0;
        for (const std::size_t cut : cuts) {
            if (!write_piece(fd, std::string_view(bytes).substr(at, cut - at))) {
                std::fprintf(stderr, "write_slowly: cannot write %s: %s\n", name.c_str(),
                             std::strerror(errno));
                return 1;
            }
            at = cut;
            if (at < bytes.size())
                soak::sleep_ms(random.between(3, 40));
        }
        if (::close(fd) != 0) {
            std::fprintf(stderr, "write_slowly: cannot close %s\n", name.c_str());
            return 1;
        }
        const soak::Sent sent{token,    names.from,
                              names.to, soak::field_value(bytes, soak::date_at, soak::date_width),
                              0,        name};
        if (!soak::append_line(record, soak::record_line(sent))) {
            std::fprintf(stderr, "write_slowly: cannot write %s\n", record.c_str());
            return 1;
        }
        ++messages;
        soak::sleep_ms(random.between(10, 150));
    }
    std::printf("write_slowly: %ld messages\n", messages);
    return 0;
}
