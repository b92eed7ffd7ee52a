/*
 * Appends the names of the current directory's message files to one string, each with its NUL. The
 * name tests come before the type test, which may need a system call. After a failure, the names
 * appended so far stay in the string.
 */
#include "directory_search.h"

#include <cerrno>
#include <cstddef>
#include <new>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

namespace {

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
    // lstat looks at a symbolic link itself, so a link to a regular file is passed over.
    return ::lstat(entry.d_name, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

SearchStart read_message_names(std::string& names)
{
    DIR* directory = ::opendir(".");
    if (!directory)
        return SearchStart::unreadable;
    SearchStart outcome = SearchStart::found;
    try {
        for (;;) {
            // readdir gives null both at the end and on an error; only an errno cleared beforehand
            // tells them apart.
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
                names.append(entry->d_name, length + 1);
            }
        }
    } catch (const std::bad_alloc&) {
        outcome = SearchStart::out_of_memory;
    }
    ::closedir(directory);
    return outcome;
}
