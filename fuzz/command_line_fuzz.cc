// Any bytes as the daemon's command line: each NUL ends an argument, and the
// end of the input ends the last one, so every list of arguments, empty ones
// included, can be had. Whatever the arguments, the daemon name holds at most
// 35 characters, the three settings are what a plain reading of the rules of
// the command line gives, and the usage text is printed whole once for each
// option with another letter, and nothing else is printed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "fuzz_check.h"
#include "settings.h"

namespace {

constexpr const char* target = "command_line_fuzz";

void check(bool condition, const char* what)
{
    FUZZ_CHECK(target, condition, what);
}

struct Expected {
    std::string userFilePath = default_user_file_path;
    std::string aliasFilePath = default_alias_file_path;
    std::string daemonName = default_daemon_name;
    std::size_t usage_texts = 0;
};

// The rules, read plainly: "-a" and "-u", in either case, take the rest of
// their argument; any other argument that begins with "-" draws the usage
// text. The other words make the daemon name, joined by blanks: until a word
// with a character in it has come, each word replaces the name (so a first
// empty word empties it, and a later word replaces that again); after it,
// each word is appended behind a blank, empty ones too. Then the name is cut
// to 35 characters.
Expected expected_settings(const std::vector<std::string>& arguments)
{
    Expected expected;
    bool name_begun = false;
    for (const std::string& argument : arguments) {
        if (!argument.empty() && argument[0] == '-') {
            const char letter = argument.size() > 1 ? argument[1] : '\0';
            if (letter == 'a' || letter == 'A')
                expected.aliasFilePath = argument.substr(2);
            else if (letter == 'u' || letter == 'U')
                expected.userFilePath = argument.substr(2);
            else
                ++expected.usage_texts;
        } else if (!name_begun) {
            expected.daemonName = argument;
            name_begun = !argument.empty();
        } else {
            expected.daemonName += ' ';
            expected.daemonName += argument;
        }
    }
    expected.daemonName = expected.daemonName.substr(0, 35);
    return expected;
}

std::string usage_text_once()
{
    char text[1024];
    const int length = std::snprintf(text, sizeof text, usage_text, default_user_file_path,
                                     default_alias_file_path, default_daemon_name);
    check(length > 0 && static_cast<std::size_t>(length) < sizeof text,
          "the usage text doesn't fit 1024 bytes");
    return std::string(text, static_cast<std::size_t>(length));
}

// Everything printed on standard output since the last call, which empties
// it again.
std::string take_printed()
{
    check(std::fflush(stdout) == 0, "cannot flush standard output");
    const long end = std::ftell(stdout);
    check(end >= 0, "cannot tell how much was printed");
    std::string printed(static_cast<std::size_t>(end), '\0');
    check(::pread(fileno(stdout), printed.data(), printed.size(), 0)
              == static_cast<ssize_t>(printed.size()),
          "cannot read back what was printed");
    std::rewind(stdout);
    check(::ftruncate(fileno(stdout), 0) == 0, "cannot empty standard output");
    return printed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Standard output goes to a file of our own, emptied for every input, so
    // that what parse_arguments prints can be compared.
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/command_line_fuzz-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0 || !std::freopen(path.c_str(), "w+", stdout))
        property_broken(target, "cannot send standard output to a file");
    ::close(fd);
    ::unlink(path.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t nul = bytes.find('\0', start);
        const std::size_t end = nul == std::string_view::npos ? bytes.size() : nul;
        arguments.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    std::vector<const char*> argv{"daemon"};
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    take_printed();
    parse_arguments(static_cast<int>(argv.size() - 1), argv.data());
    const std::string printed = take_printed();

    check(settings.daemonName.size() <= daemon_name_limit,
          "the daemon name is longer than 35 characters");
    check(settings.daemonName.empty() || settings.daemonName[0] != '-',
          "the daemon name begins with an option's \"-\"");

    const Expected expected = expected_settings(arguments);
    check(settings.daemonName == expected.daemonName,
          "the daemon name is not the words of the command line as joined and cut");
    check(settings.userFilePath == expected.userFilePath,
          "the user file path is not what the last -u gave, or the default");
    check(settings.aliasFilePath == expected.aliasFilePath,
          "the alias file path is not what the last -a gave, or the default");

    static const std::string usage = usage_text_once();
    std::string usages;
    for (std::size_t i = 0; i < expected.usage_texts; ++i)
        usages += usage;
    check(printed == usages,
          "the usage text was not printed whole, once for each option with another letter");
    return 0;
}
