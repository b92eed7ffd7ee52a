#include "directory_search.h"

#include <cerrno>
#include <cstddef>
#include <new>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

std::string current_message_name;

namespace {

// The names found, each ended by a NUL, one after the other: a few bytes a
// message however large the area.
std::string found_names;
std::size_t next_name = 0;

bool has_message_extension(const char* name, std::size_t length)
{
    if (length < 4)
        return false;
    const char* extension = name + length - 4;
    return extension[0] == '.' && (extension[1] | 0x20) == 'm' && (extension[2] | 0x20) == 's'
           && (extension[3] | 0x20) == 'g';
}

bool is_regular_file(const dirent& entry)
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_REG;
    struct stat status;  // a file system that doesn't say
    return ::lstat(entry.d_name, &status) == 0 && S_ISREG(status.st_mode);
}

// Reads the names of the message files of "." into found_names.
SearchStart read_directory()
{
    DIR* directory = ::opendir(".");
    if (!directory)
        return SearchStart::unreadable;
    SearchStart outcome = SearchStart::found;
    try {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(directory);
            if (!entry) {
                if (errno != 0)
                    outcome = SearchStart::unreadable;
                break;
            }
            const std::size_t length = std::char_traits<char>::length(entry->d_name);
            if (entry->d_name[0] != '.' && has_message_extension(entry->d_name, length)
                && is_regular_file(*entry)) {
                found_names.append(entry->d_name, length + 1);
            }
        }
    } catch (const std::bad_alloc&) {
        outcome = SearchStart::out_of_memory;
    }
    ::closedir(directory);
    return outcome;
}

}  // namespace

SearchStart find_first_message()
{
    found_names.clear();
    next_name = 0;
    const SearchStart outcome = read_directory();
    if (outcome != SearchStart::found) {
        found_names.clear();
        found_names.shrink_to_fit();
        return outcome;
    }
    return find_next_message() ? SearchStart::found : SearchStart::none;
}

bool find_next_message()
{
    if (next_name >= found_names.size())
        return false;
    const char* name = found_names.c_str() + next_name;
    current_message_name.assign(name);
    next_name += current_message_name.size() + 1;
    return true;
}
