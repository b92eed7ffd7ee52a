/*
 * Makes names from the message area fit for a console line, and queues the rewrite of the current
 * message.
 */
#include "rewrites.h"

#include <utility>

#include "directory_search.h"
#include "message_file.h"

std::string shown(std::string_view name)
{
    std::string text(name);
    for (char& c : text) {
        // Where char is signed, byte 0x82 would be negative, pass as below 0x20 and become '?'.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return text;
}

std::string shown_file_name(std::string_view name)
{
    return display_name(shown(name));
}

void rewrite_current_message(MessageArea& area, std::string failure_line, std::string announcement)
{
    queue_rewrite_message(area, current_message_name.c_str(), std::move(failure_line),
                          std::move(announcement));
}
