// hdrdump: prints the header of one stored message file.
//
//   hdrdump [FILE]
//
// The file defaults to 1.MSG; arguments beginning with "-" are skipped and
// the last file name wins.

#include <cstdio>
#include <string>
#include <string_view>

#include "arguments.h"
#include "console.h"
#include "message.h"

namespace {

void print_field(const char* label, std::string_view value)
{
    std::printf("%s%.*s\n", label, static_cast<int>(value.size()), value.data());
}

// Prints the report on the message in `name` (as typed: its path is
// `path`) and returns the exit status.
int show_header(const std::string& name, const std::string& path)
{
    if (!read_message(path.c_str())) {
        std::printf("Error: %s not found\n", name.c_str());
        return 1;
    }
    const MessageHeader& header = message_buffer.header;
    std::printf("The fido-formatted mail message header to %s is:\n", name.c_str());
    print_field("To: ", field_value(header.toUserName));
    print_field("From: ", field_value(header.fromUserName));
    print_field("Re: ", field_value(header.subject));
    print_field("Date: ", field_value(header.DateTime));
    std::printf("Read %d times\n", signed_word_value(header.timesRead));
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    const ProgramArguments arguments(argc, argv);
    const char* name = "1.MSG";
    for (int i = 1; i < arguments.count(); ++i) {
        if (arguments.values()[i][0] != '-')
            name = arguments.values()[i];
    }
    // The name is shown as the daemon shows names: in the console's code
    // page, or the ANSI code page where the output is a file or a pipe.
    const std::string path = path_from_argument(name);
    const int status = show_header(display_name(path), path);
    // A report that never reached its reader is no success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return 1;
    return status;
}
