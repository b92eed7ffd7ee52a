// The daemon's rewrites and its console lines. The lines of the pass go
// through the message area (MessageArea::say), which keeps them in the order
// of the pass around the rewrites that wait in its group.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "message_area.h"

// The text of a console line: one of the line formats of the program,
// filled in as printf fills it.
template <typename... Arguments> std::string format_line(const char* format, Arguments... arguments)
{
    const int length = std::snprintf(nullptr, 0, format, arguments...);
    if (length <= 0)
        return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format, arguments...);
    return text;
}

// A name that came from the message area (a message file's name, a name
// from a message's header) as a console line shows it: every control byte
// (below 0x20, and 0x7F) becomes '?', as ls shows such names on a terminal,
// so no name can put an escape sequence or a line of its own into the log.
// Every other byte is kept, so names in code page 437 or Latin-1 keep their
// letters. The sysop's own paths (-u, -a) and the alias file's lines are
// printed as they are.
std::string shown(std::string_view name);

// A message file's name as a console line shows it: shown, in the form the
// platform's console takes.
std::string shown_file_name(std::string_view name);

// Rewrites the message being routed, current_message_name, from
// message_buffer. When its new content can't be stored, `failure_line` is
// printed in its place; the file then holds what it held, or what another
// program put there. `announcement`, if any, is printed before it once the
// rewrite is done, stored or not.
void rewrite_current_message(MessageArea& area, std::string failure_line,
                             std::string announcement = {});
