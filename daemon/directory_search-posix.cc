#include "directory_search.h"

#include <cstddef>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

std::string current_message_name;

namespace {

std::vector<std::string> found_names;
std::size_t next_name = 0;

bool has_message_extension(const std::string& name)
{
    if (name.size() < 4)
        return false;
    const char* extension = name.c_str() + name.size() - 4;
    return extension[0] == '.' && (extension[1] | 0x20) == 'm' && (extension[2] | 0x20) == 's'
           && (extension[3] | 0x20) == 'g';
}

bool is_regular_file(const std::string& name)
{
    struct stat status;
    return ::lstat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

bool find_first_message()
{
    found_names.clear();
    next_name = 0;
    DIR* directory = ::opendir(".");
    if (!directory)
        return false;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name[0] != '.' && has_message_extension(name) && is_regular_file(name))
            found_names.push_back(name);
    }
    ::closedir(directory);
    return find_next_message();
}

bool find_next_message()
{
    if (next_name >= found_names.size())
        return false;
    current_message_name = found_names[next_name++];
    return true;
}
