// Writes the soak's user file: 180-byte records, each beginning with a
// user's name and a NUL; thousands of former users first, so that a look-up
// takes the daemon a while, as on a BBS that has been up for years, then the
// users whom the soak's mail comes from and goes to. Its last write is dated
// an hour back: the daemon declares a name unknown only on the word of a
// settled user file, and one saved a moment ago would hold the first
// returns (and the messages they hold) for two seconds.
//
//   write_user_file PATH

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "soak.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_user_file PATH\n");
        return 2;
    }
    std::vector<std::string> names;
    for (int i = 1; i <= 5000; ++i)
        names.push_back("Former User " + std::to_string(i));
    names.insert(names.end(), soak::users().begin(), soak::users().end());

    std::FILE* file = std::fopen(argv[1], "wb");
    if (!file) {
        std::perror(argv[1]);
        return 1;
    }
    bool written = true;
    for (const std::string& name : names) {
        std::string record(180, '\0');
        record.replace(0, name.size(), name);
        written = written && std::fwrite(record.data(), 1, record.size(), file) == record.size();
    }
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "write_user_file: cannot write %s\n", argv[1]);
        return 1;
    }
    const timespec an_hour_ago{std::time(nullptr) - 3600, 0};
    const timespec times[2] = {an_hour_ago, an_hour_ago};
    if (::utimensat(AT_FDCWD, argv[1], times, 0) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
