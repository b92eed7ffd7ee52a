// Any bytes as an alias file, read the DOS text way. Whatever the file holds,
// every entry must be a name the rest of the daemon can use (a NUL within
// its 36 bytes, 1 to 35 characters, no double quote), the list must run in
// file order both ways, and a look-up of a nickname must give its first
// entry in file order, which is the one that decides where mail goes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "alias.h"
#include "fuzz_check.h"

namespace {

constexpr const char* target = "alias_file_fuzz";

void check(bool condition, const char* what)
{
    FUZZ_CHECK(target, condition, what);
}

// The lines about faulty alias lines are not what this target checks.
struct Silent final : Console {
    void print(std::string_view) override {}
};

// The value of a name field, checked to be a name a message header can hold.
std::string_view checked_name(const char (&field)[name_field_size], const char* no_nul,
                              const char* empty, const char* quote)
{
    const void* nul = std::memchr(field, '\0', name_field_size);
    check(nul != nullptr, no_nul);
    const std::string_view name(field, static_cast<const char*>(nul) - field);
    check(!name.empty(), empty);
    check(name.size() <= 35, "a name longer than 35 characters");
    check(name.find('"') == std::string_view::npos, quote);
    check(name.find('\n') == std::string_view::npos, "a name holds a line feed");
    return name;
}

// A name is taken from between double quotes of one line, so the file, up to
// its Ctrl-Z, holds a double quote and the name, and a closing double quote
// right behind it unless the name was cut to 35 characters.
bool stands_quoted_in(std::string_view file, std::string_view name)
{
    std::string quoted = "\"";
    quoted += name;
    if (name.size() < 35)
        quoted += '"';
    return file.find(quoted) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The file comes in pieces of at most 7 bytes, so that every line end
    // and Ctrl-Z also meets the end of a piece somewhere.
    std::size_t at = 0;
    DosTextFile file([&](void* buffer, std::size_t wanted) -> std::int64_t {
        const std::size_t got = std::min({wanted, size - at, std::size_t{7}});
        std::memcpy(buffer, data + at, got);
        at += got;
        return static_cast<std::int64_t>(got);
    });
    Silent silent;
    const AliasList list = load_aliases(file, silent);

    std::string_view read_part(reinterpret_cast<const char*>(data), size);
    read_part = read_part.substr(0, read_part.find('\x1A'));

    const std::size_t count = list.entries.size();
    check(list.head() == (count == 0 ? nullptr : &list.entries.front()),
          "the head is not the first entry");
    std::unordered_map<std::string_view, const AliasEntry*> first_in_file_order;
    for (std::size_t i = 0; i < count; ++i) {
        const AliasEntry& entry = list.entries[i];
        const std::string_view nickname =
            checked_name(entry.nickname, "a nickname without a NUL in its 36 bytes",
                         "an empty nickname", "a nickname holds a double quote");
        const std::string_view user_name =
            checked_name(entry.userName, "a user name without a NUL in its 36 bytes",
                         "an empty user name", "a user name holds a double quote");
        check(stands_quoted_in(read_part, nickname),
              "a nickname that doesn't stand in double quotes in the file");
        check(stands_quoted_in(read_part, user_name),
              "a user name that doesn't stand in double quotes in the file");

        check(entry.previous == (i == 0 ? nullptr : &list.entries[i - 1]),
              "an entry's previous link is not the entry before it");
        check(entry.next == (i + 1 == count ? nullptr : &list.entries[i + 1]),
              "an entry's next link is not the entry after it");
        first_in_file_order.try_emplace(nickname, &entry);
    }

    std::size_t walked = 0;
    for (const AliasEntry* entry = list.head(); entry && walked <= count; entry = entry->next)
        ++walked;
    check(walked == count, "the walk along next doesn't meet every entry once");

    for (const AliasEntry& entry : list.entries) {
        const std::string_view nickname = field_value(entry.nickname);
        check(list.find(nickname) == first_in_file_order.at(nickname),
              "the look-up of a nickname doesn't give its first entry in file order");
    }
    check(list.find("") == nullptr, "the empty name is found as a nickname");
    return 0;
}
