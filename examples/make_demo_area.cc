// Writes the demo message area into a directory: a few messages, the user
// file and the alias file of a small BBS.
//
//   make_demo_area DIRECTORY

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "message_file.h"

namespace {

// Fills a directory with fixed demo data, so that an area can be tried out without a real BBS.
// Each table row is laid out in the global message_buffer, which rewrite_message then stores under
// the path it is given. The user file and the alias file follow, and last of all the files are
// dated back. The first failure ends the run with exit code 1 and leaves what was already written
// in place.
struct DemoMessage {
    const char* file;
    const char* from;
    const char* to;
    const char* subject;
    const char* date;
    int timesRead;
    const char* text;
};

// The addressees differ on purpose of the look-ups: Joe Random stands in demo_users, Joey only as
// a nickname in demo_aliases, Jon Doe and Telex Office in neither.
const DemoMessage demo_messages[] = {
    {"1.MSG", "Sysop", "All", "Welcome to the message area", "01 Dec 26  09:00:00", 12,
     "Welcome, everybody.\r\nPlease keep the area tidy.\r\n"},
    {"2.MSG", "Ann Other", "Joe Random", "Lunch on Friday?", "20 Dec 26  12:15:00", 1,
     "Joe,\r\nare you free for lunch on Friday?\r\nAnn\r\n"},
    {"3.MSG", "Joe Random", "Jon Doe", "Your old modem", "21 Dec 26  18:42:10", 0,
     "Jon,\r\ndo you still want to sell your old modem?\r\nJoe\r\n"},
    {"4.MSG", "Sysop", "Telex Office", "Order for paper", "21 Dec 26  08:00:00", 0,
     "Please send two boxes of printer paper.\r\n"},
    {"5.MSG", "Ann Other", "Joey", "Friday at noon", "21 Dec 26  19:03:00", 0,
     "Joey, Friday at noon it is.\r\n"},
};

const char* const demo_users[] = {"Sysop", "Joe Random", "Ann Other"};

// A DOS text file: CR LF line ends.
const char demo_aliases[] = "\"Joe Random\" = \"Joey\", \"JR\"\r\n"
                            "\"Sysop\" \"Boss\"\r\n";

bool write_alias_file(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool ok = std::fputs(demo_aliases, file) >= 0;
    // The close comes first in the condition so that it happens even after a failed write. It also
    // flushes buffered bytes, so a full disk may show only here.
    return std::fclose(file) == 0 && ok;
}

bool write_user_file(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = true;
    for (const char* name : demo_users) {
        // Zeroed afresh for each user: "Sysop" gives 5 letters and 175 NULs, and the three users
        // make a file of 540 bytes.
        char record[180] = {};
        std::strncpy(record, name, sizeof record - 1);
        ok = ok && std::fwrite(record, 1, sizeof record, file) == sizeof record;
    }
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_demo_area DIRECTORY\n");
        return 2;
    }
    const std::string directory = argv[1];
    for (const DemoMessage& demo : demo_messages) {
        // The buffer is shared by all messages. Clearing it resets the header fields not set below
        // and keeps a final NUL behind each strncpy, which stops one byte short.
        std::memset(&message_buffer, 0, sizeof message_buffer);
        MessageHeader& header = message_buffer.header;
        store_name(header.fromUserName, demo.from);
        store_name(header.toUserName, demo.to);
        std::strncpy(header.subject, demo.subject, sizeof header.subject - 1);
        std::strncpy(header.DateTime, demo.date, sizeof header.DateTime - 1);
        // The count goes in the first byte and the second stays 0, so 12 is stored as 12, 0. Only
        // counts from 0 to 255 fit.
        header.timesRead = Word16{{static_cast<unsigned char>(demo.timesRead), 0}};
        std::strncpy(message_buffer.text, demo.text, sizeof message_buffer.text - 1);
        if (!rewrite_message((directory + "/" + demo.file).c_str())) {
            std::fprintf(stderr, "make_demo_area: cannot write %s/%s\n", directory.c_str(),
                         demo.file);
            return 1;
        }
    }
    if (!write_user_file(directory + "/USER.BBS")) {
        std::fprintf(stderr, "make_demo_area: cannot write %s/USER.BBS\n", directory.c_str());
        return 1;
    }
    if (!write_alias_file(directory + "/ALIASES.BBS")) {
        std::fprintf(stderr, "make_demo_area: cannot write %s/ALIASES.BBS\n", directory.c_str());
        return 1;
    }
    // Dated an hour back, as the files of an area at rest are: the daemon
    // doesn't wait for a user file saved a moment ago to settle.
    const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // Must follow the last write, which would renew a file's time. It dates whatever the directory
    // holds, including entries that were there before.
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::error_code failed;
        std::filesystem::last_write_time(entry.path(), an_hour_ago, failed);
        if (failed) {
            std::fprintf(stderr, "make_demo_area: cannot date %s\n", entry.path().string().c_str());
            return 1;
        }
    }
    return 0;
}
