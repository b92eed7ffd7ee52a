#include "return_to_sender.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "directory_search.h"
#include "rewrites.h"
#include "settings.h"

char saved_addressee[name_field_size];

namespace {

// The old text as cut: at most 4095 - 145 characters and a NUL.
char text_scratch[4092];

char* append(char* out, std::string_view piece)
{
    std::memcpy(out, piece.data(), piece.size());
    return out + piece.size();
}

}  // namespace

void return_to_sender(MessageArea& area, const char* head, const char* addressee, const char* tail)
{
    MessageHeader& header = message_buffer.header;
    // The line that says so comes first; it waits, with the line of a
    // failure, until the rewrite is done.
    const std::string_view not_found = field_value(header.toUserName);
    std::string returned = format_line(returned_line, shown(not_found).c_str());

    store_name(saved_addressee, not_found);
    store_name(header.toUserName, field_value(header.fromUserName));
    store_name(header.fromUserName, settings.daemonName);

    // The notice goes in front; the old text keeps what still fits, so the
    // new text never runs past 4095 characters.
    const std::size_t notice_length =
        std::strlen(head) + std::strlen(addressee) + std::strlen(tail);
    message_buffer.text[text_area_size - 1 - notice_length] = '\0';
    const std::size_t kept = std::strlen(message_buffer.text);
    std::memcpy(text_scratch, message_buffer.text, kept + 1);

    char* out = message_buffer.text;
    out = append(out, head);
    out = append(out, addressee);
    out = append(out, tail);
    out = append(out, {text_scratch, kept});
    *out = '\0';

    rewrite_current_message(
        area, format_line(cannot_reopen_line, shown_file_name(current_message_name).c_str()),
        std::move(returned));
}
