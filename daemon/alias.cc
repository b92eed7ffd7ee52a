/*
 * Reads quoted user names and nicknames from the alias file into a linked, indexed list, then uses
 * it to replace a nickname in the global message buffer. Each read fills one static line buffer,
 * and a pointer scan cuts it into names and stops at the first fault. The loading must come before
 * any substitution, which looks names up without changing the list.
 */
#include "alias.h"

#include <cstring>
#include <string_view>

#include "directory_search.h"
#include "dos_text.h"
#include "rewrites.h"

namespace {

constexpr const char* leading_set = " \t\b";
constexpr const char* user_name_separators = "\b\t =";
constexpr const char* nickname_separators = "\b\t ,";

// One read of the alias file: at most 1023 characters and a NUL.
char line[1024];

std::string_view quoted_name(const char* start, const char* end)
{
    const auto length = static_cast<std::size_t>(end - start);
    return {start, length < name_field_size ? length : name_field_size - 1};
}

void append_entry(AliasList& list, std::string_view user_name, std::string_view nickname)
{
    AliasEntry& entry = list.entries.emplace_back();
    store_name(entry.nickname, nickname);
    store_name(entry.userName, user_name);
    entry.next = nullptr;
    // The new entry is already counted, so its predecessor sits at size - 2. Growth at the back of
    // a deque leaves these addresses valid; a vector would break the links.
    entry.previous = list.entries.size() > 1 ? &list.entries[list.entries.size() - 2] : nullptr;
    if (entry.previous)
        entry.previous->next = &entry;
    // A nickname given again keeps its first entry.
    list.first_entry.try_emplace(field_value(entry.nickname), &entry);
}

// Takes the entries of one line of the alias file, up to its first fault.
void parse_line(const char* text, unsigned long line_number, AliasList& list, Console& console)
{
    const auto fault = [&](const char* message) {
        console.print(format_line(message, line_number, text));
    };

    const char* cursor = skip_set(text, leading_set);
    if (*cursor != '"')
        return fault(missing_opening_quote);
    const char* end;
    if (quoted_span(cursor, end))
        return fault(missing_closing_quote);
    const std::string_view user_name = quoted_name(cursor, end);

    // The closing quote is never the last byte of the text, so end + 1 is at worst the NUL, where
    // the skip stops.
    cursor = skip_set(end + 1, user_name_separators);
    if (*cursor != '"')
        return fault(missing_nickname);
    if (quoted_span(cursor, end))
        return fault(missing_closing_quote);
    // Nothing is stored until both names are closed, so a user name without a usable nickname
    // leaves no entry.
    append_entry(list, user_name, quoted_name(cursor, end));

    for (;;) {
        cursor = skip_set(end + 1, nickname_separators);
        if (*cursor == '\0')
            return;
        if (*cursor != '"')
            return fault(illegal_line_end);
        if (quoted_span(cursor, end))
            return fault(missing_nickname_quote);
        append_entry(list, user_name, quoted_name(cursor, end));
    }
}

}  // namespace

const char* skip_set(const char* position, const char* set)
{
    return position + std::strspn(position, set);
}

bool quoted_span(const char*& cursor, const char*& end)
{
    cursor = skip_set(cursor, "\"");
    end = std::strchr(cursor, '"');
    return end == nullptr;
}

AliasList load_aliases(DosTextFile& in, Console& console)
{
    AliasList list;
    unsigned long line_number = 0;
    while (!in.at_end) {
        // Counts reads, not line ends: a line too long for the buffer takes several numbers and
        // shifts those of the lines after it.
        ++line_number;
        if (!read_dos_line(in, line, sizeof line))
            break;
        if (char* line_end = std::strchr(line, '\n'))
            *line_end = '\0';
        parse_line(line, line_number, list, console);
    }
    return list;
}

const AliasEntry* AliasList::find(std::string_view nickname) const
{
    const auto found = first_entry.find(nickname);
    return found == first_entry.end() ? nullptr : found->second;
}

void apply_alias(const AliasList& list, MessageArea& area)
{
    char(&addressee)[name_field_size] = message_buffer.header.toUserName;
    const AliasEntry* entry = list.find(field_value(addressee));
    if (!entry)
        return;
    // The new name is not looked up again, so a user name that is itself a nickname stays as it
    // is.
    store_name(addressee, entry->userName);
    // The error line is formatted before the outcome is known. Its nickname comes from the entry
    // because the addressee field has just been overwritten.
    rewrite_current_message(area, format_line(failed_alias_rewrite_line,
                                              shown_file_name(current_message_name).c_str(),
                                              entry->userName, entry->nickname));
}
