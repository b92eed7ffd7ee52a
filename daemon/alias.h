// Nicknames: the alias list read from the alias file at start, and the
// substitution of a nickname by the user's name.
//
// The alias file has one line per user: the user's name in double quotes,
// then one or more nicknames in double quotes, for instance
//
//     "Joe Random" = "Joey", "JR"
//
// Blanks, tabs and backspaces may stand before the user name and between the
// names; an equals sign may separate the user name from the first nickname,
// commas the nicknames from each other. A run of double quotes opens a name;
// the next double quote closes it. Names keep their first 35 characters.
#pragma once

#include <deque>
#include <string_view>
#include <unordered_map>

#include "console.h"
#include "dos_text.h"
#include "message.h"
#include "message_area.h"

// The lines for a faulty line of the alias file, with its number and its
// text as read.
inline constexpr const char* missing_opening_quote =
    "Error: Aliasfile on line %lu\n       Cannot find opening \"\n       Line: %s\n";
inline constexpr const char* missing_closing_quote =
    "Error: Aliasfile on line %lu:\n       2nd \" missing\n       Line: %s\n";
inline constexpr const char* missing_nickname =
    "Warning: Aliasfile on line %lu\n         Missing nickname\nLine: %s\n";
inline constexpr const char* illegal_line_end =
    "Warning: Aliasfile on line %lu\n         Line ends illegally\nLine: %s\n";
inline constexpr const char* missing_nickname_quote =
    "Warning: Aliasfile on line %lu:\n         Second \" missing in nickname\nLine: %s\n";

// A nickname replaced, but the message file could not be written back: with
// the file, the new addressee and the nickname.
inline constexpr const char* failed_alias_rewrite_line =
    "Error: Failed to rewrite %s message to \"%s\" (\"%s\")\n";

// One nickname and the user name it stands for.
struct AliasEntry {
    char nickname[name_field_size];
    char userName[name_field_size];
    AliasEntry* previous;  // null for the first entry
    AliasEntry* next;      // null for the last entry
};

// The entries in file order: line by line, and left to right in a line.
// The list owns them; they stay where they are while it grows. Beside it,
// an index from each nickname to its first entry in file order, so that a
// message costs one look-up however long the list is.
struct AliasList {
    std::deque<AliasEntry> entries;
    std::unordered_map<std::string_view, const AliasEntry*> first_entry;

    const AliasEntry* head() const { return entries.empty() ? nullptr : &entries.front(); }
    // The first entry of `nickname` in file order, or null.
    const AliasEntry* find(std::string_view nickname) const;
};

// The first position from `position` on whose character is not in `set`;
// the text's NUL when all the rest is.
const char* skip_set(const char* position, const char* set);

// With `cursor` on a double quote: moves it past the run of double quotes
// there and sets `end` to the next double quote, which closes the name that
// starts at the cursor. Returns true, with `end` null, when none follows.
bool quoted_span(const char*& cursor, const char*& end);

// Reads the alias file to its end, the DOS text way, and returns its entries.
// Prints one error or warning line on `console`, with the line number and
// the line as read, for each faulty line; the entries the line gave before
// the fault stay. Throws std::bad_alloc when memory runs out.
AliasList load_aliases(DosTextFile& file, Console& console);

// When the addressee in message_buffer is exactly a nickname of the list,
// the first such entry's user name replaces it and the message file,
// current_message_name, is rewritten (in the area's group). When the
// rewrite fails an error line is printed in its place; the new name stays in
// the buffer either way.
void apply_alias(const AliasList& list, MessageArea& area);
