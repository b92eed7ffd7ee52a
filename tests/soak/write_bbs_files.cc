// Writes the soak's user file and alias file.
//
//   write_bbs_files USERFILE ALIASFILE
//
// The user file has 180-byte records, each beginning with a user's name and
// a NUL: thousands of former users first, so that a look-up takes the
// daemon a while, as on a BBS that has been up for years, then the users
// whom the soak's mail comes from and goes to. The alias file has a line
// for each nickname the writers may use, with the user it stands for or a
// former user whom the user file lacks (soak::nickname_target).
//
// Both are dated an hour back: the daemon declares a name unknown only on
// the word of a settled user file, and one saved a moment ago would hold
// the first returns (and the messages they hold) for two seconds.

#include <cstdio>
#include <string>
#include <vector>

#include "soak.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: write_bbs_files USERFILE ALIASFILE\n");
        return 2;
    }
    std::vector<std::string> names;
    for (int i = 1; i <= 5000; ++i)
        names.push_back("Former User " + std::to_string(i));
    names.insert(names.end(), soak::users().begin(), soak::users().end());
    std::string users;
    for (const std::string& name : names) {
        std::string record(180, '\0');
        record.replace(0, name.size(), name);
        users += record;
    }

    std::string aliases;
    for (const int first : {soak::first_packet_nickname, soak::first_slow_nickname}) {
        for (int number = first; number < first + soak::nicknames_each; ++number) {
            aliases += '"';
            aliases += soak::nickname_target(number);
            aliases += "\" = \"";
            aliases += soak::nickname(number);
            aliases += "\"\r\n";
        }
    }
    const bool written =
        soak::write_an_hour_old(argv[1], users) && soak::write_an_hour_old(argv[2], aliases);
    return written ? 0 : 1;
}
