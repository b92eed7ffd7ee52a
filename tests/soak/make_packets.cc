// Plays the mailer: for SECONDS seconds it leaves FidoNet packets (type 2+)
// of netmail for our node in the inbound directory, one every few hundred
// milliseconds, each with one to a dozen messages from users of the BBS.
//
//   make_packets INBOUND STAGING RECORD SECONDS SEED
//
// A packet is written whole in STAGING and then renamed into INBOUND, as a
// mailer does when a session ends, so the tosser never sees half a packet.
// Each message's token (P00012-3: the packet's number and the message's)
// names it in its subject, its text and, for a stranger, its addressee. The
// message's line goes into RECORD once its packet is in INBOUND.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "soak.h"

namespace {

void put16(std::string& bytes, unsigned value)
{
    bytes += static_cast<char>(value & 0xff);
    bytes += static_cast<char>((value >> 8) & 0xff);
}

// The packet's header: 58 bytes, type 2+ with the capability word that
// says so, from a node of our net to ours.
std::string packet_header(int from_node, std::time_t now)
{
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::string bytes;
    put16(bytes, static_cast<unsigned>(from_node));  // origNode
    put16(bytes, soak::our_node);                    // destNode
    put16(bytes, static_cast<unsigned>(parts.tm_year + 1900));
    put16(bytes, static_cast<unsigned>(parts.tm_mon));  // 0 to 11
    put16(bytes, static_cast<unsigned>(parts.tm_mday));
    put16(bytes, static_cast<unsigned>(parts.tm_hour));
    put16(bytes, static_cast<unsigned>(parts.tm_min));
    put16(bytes, static_cast<unsigned>(parts.tm_sec));
    put16(bytes, 0);           // baud
    put16(bytes, 2);           // packet type
    put16(bytes, soak::net);   // origNet
    put16(bytes, soak::net);   // destNet
    bytes += '\xfe';           // product code: none
    bytes += '\0';             // revision, major
    bytes.append(8, '\0');     // no password
    put16(bytes, soak::zone);  // origZone (QMail)
    put16(bytes, soak::zone);  // destZone (QMail)
    put16(bytes, 0);           // auxNet
    put16(bytes, 0x0100);      // capability word, swapped
    bytes += '\0';             // product code, high
    bytes += '\0';             // revision, minor
    put16(bytes, 0x0001);      // capability word: 2+
    put16(bytes, soak::zone);  // origZone
    put16(bytes, soak::zone);  // destZone
    put16(bytes, 0);           // origPoint
    put16(bytes, 0);           // destPoint
    bytes.append(4, '\0');     // product data
    return bytes;
}

// One packed message: its header words, the date in its fixed 20 bytes,
// then the names, the subject and the text, each ended by a NUL.
std::string packed_message(int from_node, const std::string& date, const soak::Names& names,
                           const std::string& token)
{
    std::string bytes;
    put16(bytes, 2);  // a packed message
    put16(bytes, static_cast<unsigned>(from_node));
    put16(bytes, soak::our_node);
    put16(bytes, soak::net);
    put16(bytes, soak::net);
    put16(bytes, 0x0001);  // private
    put16(bytes, 0);       // cost
    std::string fixed_date = date;
    fixed_date.resize(soak::date_width, '\0');
    bytes += fixed_date;
    bytes += names.to + '\0';
    bytes += names.from + '\0';
    bytes += soak::subject_for(token) + '\0';
    bytes += soak::tossed_text(token, from_node) + '\0';
    return bytes;
}

bool write_whole(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: make_packets INBOUND STAGING RECORD SECONDS SEED\n");
        return 2;
    }
    const std::string inbound = argv[1];
    const std::string staging = argv[2];
    const std::string record = argv[3];
    const std::int64_t end = soak::now_ms() + std::atol(argv[4]) * 1000;
    const std::uint64_t seed = std::strtoull(argv[5], nullptr, 10);
    soak::Random random{seed};
    soak::Nicknames nicknames{soak::first_packet_nickname,
                              soak::first_packet_nickname + soak::nicknames_each};

    long packets = 0, messages = 0;
    for (int packet = 1; soak::now_ms() < end; ++packet) {
        const std::time_t now = std::time(nullptr);
        const int from_node = 200 + static_cast<int>(random.below(50));
        const std::string date = soak::fido_date(now);
        std::string bytes = packet_header(from_node, now);
        std::vector<soak::Sent> sent;
        const long count = random.between(1, 12);
        for (long m = 1; m <= count; ++m) {
            char token[32];
            std::snprintf(token, sizeof token, "P%05d-%ld", packet, m);
            const soak::Names names = soak::pick_names(random, token, nicknames);
            bytes += packed_message(from_node, date, names, token);
            sent.push_back({token, names.from, names.to, date, from_node, ""});
        }
        bytes += std::string(2, '\0');  // the end of the packet

        char name[32];
        std::snprintf(name, sizeof name, "%08llx.pkt",
                      static_cast<unsigned long long>(((seed & 0xffff) << 16) | packet));
        const std::string staged = staging + "/" + name;
        if (!write_whole(staged, bytes)
            || std::rename(staged.c_str(), (inbound + "/" + name).c_str()) != 0) {
            std::fprintf(stderr, "make_packets: cannot put %s into %s: %s\n", name, inbound.c_str(),
                         std::strerror(errno));
            return 1;
        }
        for (const soak::Sent& one : sent) {
            if (!soak::append_line(record, soak::record_line(one))) {
                std::fprintf(stderr, "make_packets: cannot write %s\n", record.c_str());
                return 1;
            }
        }
        ++packets;
        messages += count;
        soak::sleep_ms(random.between(50, 400));
    }
    std::printf("make_packets: %ld packets, %ld messages\n", packets, messages);
    return 0;
}
