/*
 * Moves one message between message_buffer and its file. The read fills the buffer through
 * MessageArea::hold; both kinds of rewrite take header and text from that same buffer, so a
 * changed message must be rewritten before the next read replaces it.
 */
#include "message_file.h"

#include <cstring>
#include <utility>

bool rewrite_message(const char* name)
{
    return rewrite_message(system_file_system(), name);
}

bool rewrite_message(FileSystem& file_system, const char* name)
{
    if (text_overflows(message_buffer))
        return false;
    return replace_file_content(file_system, name, &message_buffer, stored_size(message_buffer));
}

MessageRead read_and_hold_message(MessageArea& area, const char* name)
{
    std::size_t got = 0;
    switch (area.hold(name, &message_buffer, sizeof message_buffer, got)) {
    case HoldOutcome::held:
        break;
    case HoldOutcome::cannot_open:
        return MessageRead::cannot_open;
    case HoldOutcome::not_a_file:
        return MessageRead::not_a_file;
    case HoldOutcome::being_written:
        return MessageRead::being_written;
    }
    // As read_message leaves it: nothing of an earlier message remains.
    char* bytes = reinterpret_cast<char*>(&message_buffer);
    // Needs got to be no larger than the buffer: the difference is unsigned and would wrap.
    std::memset(bytes + got, 0, sizeof message_buffer - got);
    return MessageRead::read;
}

void queue_rewrite_message(MessageArea& area, const char* name, std::string failure_line,
                           std::string announcement)
{
    if (text_overflows(message_buffer)) {
        // Nothing is queued here, so both lines are said at once, the announcement first as after
        // a queued rewrite that failed.
        if (!announcement.empty())
            area.say(std::move(announcement));
        area.say(std::move(failure_line));
        return;
    }
    area.rewrite(name, &message_buffer, stored_size(message_buffer), std::move(failure_line),
                 std::move(announcement));
}
