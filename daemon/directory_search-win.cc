#include "directory_search.h"

#include <cstddef>
#include <new>
#include <string>

#include <windows.h>

namespace {

// Judged by the long name alone. The pattern "*.MSG" would also match names
// like "X.MSGX" through their 8.3 short names, so the search lists every
// entry and picks the message files itself.
bool is_message_name(const wchar_t* name)
{
    const std::size_t length = std::char_traits<wchar_t>::length(name);
    if (length < 4 || name[0] == L'.')
        return false;
    const wchar_t* extension = name + length - 4;
    return extension[0] == L'.' && (extension[1] | 0x20) == L'm' && (extension[2] | 0x20) == L's'
           && (extension[3] | 0x20) == L'g';
}

// Directories, devices and reparse points (links, junctions) are passed over.
bool is_regular_file(const WIN32_FIND_DATAW& entry)
{
    return (entry.dwFileAttributes
            & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT))
           == 0;
}

// The name in the narrow form that the rest of the daemon opens files by,
// or "" when the name has characters that form lacks: such a file could not
// be opened under any narrow name, so it is passed over like a file of
// another kind.
std::string narrow_name(const wchar_t* name)
{
    BOOL lossy = FALSE;
    const int length =
        ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, nullptr, 0, nullptr, &lossy);
    if (length <= 1 || lossy)
        return {};
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, narrow.data(), length, nullptr,
                          &lossy);
    narrow.resize(static_cast<std::size_t>(length) - 1);
    return lossy ? std::string() : narrow;
}

}  // namespace

SearchStart read_message_names(std::string& names)
{
    WIN32_FIND_DATAW entry;
    const HANDLE search = ::FindFirstFileExW(L"*", FindExInfoBasic, &entry, FindExSearchNameMatch,
                                             nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND ? SearchStart::found
                                                        : SearchStart::unreadable;
    SearchStart outcome = SearchStart::found;
    try {
        do {
            if (is_message_name(entry.cFileName) && is_regular_file(entry)) {
                const std::string name = narrow_name(entry.cFileName);
                if (!name.empty())
                    names.append(name.c_str(), name.size() + 1);
            }
        } while (::FindNextFileW(search, &entry));
        if (::GetLastError() != ERROR_NO_MORE_FILES)
            outcome = SearchStart::unreadable;
    } catch (const std::bad_alloc&) {
        outcome = SearchStart::out_of_memory;
    }
    ::FindClose(search);
    return outcome;
}
