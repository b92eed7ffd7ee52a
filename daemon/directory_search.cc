#include "directory_search.h"

#include <cstddef>

std::string current_message_name;

namespace {

// The names found, each ended by a NUL, one after the other: a few bytes a
// message however large the area.
std::string found_names;
std::size_t next_name = 0;

}  // namespace

SearchStart find_first_message()
{
    found_names.clear();
    next_name = 0;
    const SearchStart outcome = read_message_names(found_names);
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
