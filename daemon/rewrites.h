// The rewrites of the pass and its console lines. Rewrites are grouped, so
// that one sync of the disk serves many of them, and the lines of the pass
// keep their order around them: a line printed while a rewrite waits in the
// group waits too, and the failure line of a grouped rewrite takes its place
// among them when the group is finished.
#pragma once

#include <cstdio>
#include <string>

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

// Prints a line of the pass: at once, or in its turn while a rewrite waits.
void say(const std::string& line);

// Rewrites the message being routed, current_message_name, from
// message_buffer. When its new content can't be stored, `failure_line` is
// printed in its place, at once or when the group is finished; the file
// then holds what it held, or what another program put there.
void rewrite_current_message(const std::string& failure_line);

// The group should be finished before the next message is read: it is
// full, or it has held its messages long enough that a program waiting to
// write one of them should not wait longer.
bool rewrites_due();

// Finishes the group and prints every line that waited, in order.
void finish_grouped_rewrites();
