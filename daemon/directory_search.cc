/*
 * Takes all message file names from the FileSystem at the start, then hands them out one by one in
 * current_message_name. Both steps share found_names and next_name, so a new start discards the
 * search in progress. An empty list gives none.
 */
#include "directory_search.h"

#include <cstddef>
#include <new>
#include <string_view>

std::string current_message_name;

namespace {

// The names found, each ended by a NUL, one after the other: a few bytes a
// message however large the area.
std::string found_names;
std::size_t next_name = 0;

bool is_message_name(std::string_view name)
{
    if (name.size() < 4 || name[0] == '.')
        return false;
    const std::string_view extension = name.substr(name.size() - 4);
    return extension[0] == '.' && (extension[1] | 0x20) == 'm' && (extension[2] | 0x20) == 's'
           && (extension[3] | 0x20) == 'g';
}

}  // namespace

SearchStart find_first_message(FileSystem& file_system)
{
    found_names.clear();
    next_name = 0;
    SearchStart outcome = SearchStart::found;
    try {
        // A name with a NUL inside is left out, since it would read back as two names.
        const Fault listed = file_system.list_directory([](std::string_view name, FileKind kind) {
            if (kind == FileKind::regular && is_message_name(name)
                && name.find('\0') == std::string_view::npos) {
                found_names.append(name);
                found_names += '\0';
            }
        });
        if (listed == Fault::exhausted)
            outcome = SearchStart::no_descriptor;
        else if (listed != Fault::none)
            outcome = SearchStart::unreadable;
    } catch (const std::bad_alloc&) {
        outcome = SearchStart::out_of_memory;
    }
    // The names of a partial listing are dropped, so find_next_message gives false after a failed
    // start.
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
    // Steps over the name and its NUL: with "1.MSG" and "22.MSG" stored, next_name goes 0, 6, 13,
    // and 13 is the size, the end.
    next_name += current_message_name.size() + 1;
    return true;
}
