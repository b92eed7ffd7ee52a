// Writes the message area that the power-cut test cuts the power under:
// COUNT messages, 1.MSG to COUNT.MSG, most of them to strangers, so that
// the daemon returns them and a pass rewrites nearly every file; some to
// nicknames of the alias file that the daemon replaces (or returns, for a
// former user), and some to users, which stay as they are.
//
//   make_area AREA COUNT SEED
//
// The same COUNT and SEED give the same files, byte for byte; their texts
// are the soak's (tests/soak/soak.h), some long enough that the return is
// cut. Each is dated an hour back, at rest, so that no message waits to
// settle. The user and alias files are the soak's too (write_bbs_files).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "soak.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_area AREA COUNT SEED\n");
        return 2;
    }
    const std::string area = argv[1];
    const int count = std::atoi(argv[2]);
    if (count < 1 || count > soak::nicknames_each) {
        std::fprintf(stderr, "make_area: COUNT must be 1 to %d, not %s\n", soak::nicknames_each,
                     argv[2]);
        return 2;
    }
    soak::Random random{std::strtoull(argv[3], nullptr, 10)};
    const auto& users = soak::users();
    int next_nickname = soak::first_packet_nickname;
    for (int number = 1; number <= count; ++number) {
        char token[16];
        std::snprintf(token, sizeof token, "C%05d", number);
        soak::Names names;
        names.from = users[random.below(users.size())];
        const std::size_t roll = random.below(100);
        if (roll < 80)
            names.to = soak::stranger_for(token);
        else if (roll < 92)
            names.to = soak::nickname(next_nickname++);
        else
            names.to = users[random.below(users.size())];
        if (!soak::write_an_hour_old(area + "/" + std::to_string(number) + ".MSG",
                                     soak::slow_message_file(token, names)))
            return 1;
    }
    return 0;
}
