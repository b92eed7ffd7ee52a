// Sending undeliverable mail back to its sender with a notice on top.
#pragma once

#include <string>

#include "message.h"
#include "message_area.h"

// The addressee that was not found, filled by return_to_sender itself before
// it reads its addressee piece.
extern char saved_addressee[name_field_size];

// With the addressee that was not found; then, when the returned message
// could not be stored, with the message file.
inline constexpr const char* returned_line = "-mail to \"%s\" returned to sender\n";
inline constexpr const char* cannot_reopen_line = "Cannot reopen %s for write!\n";

// The fixed pieces of the return notice, before and after the addressee.
inline constexpr const char* return_notice_head = "Addressee \"";
inline constexpr const char* return_notice_tail =
    "\" not known!\r\n"
    "Please re-enter mail but CHECK the usernames with the U option on the main menu\r\n"
    "******* Message returned as follows:\r\n";

// Every notice must leave room for the text: 4 to 4095 characters in all,
// so that the cut text and its NUL fit the 4092 bytes kept aside for it.
constexpr std::size_t shortest_notice = std::char_traits<char>::length(return_notice_head) + 1
                                        + std::char_traits<char>::length(return_notice_tail);
constexpr std::size_t longest_notice = shortest_notice + (name_field_size - 2);
static_assert(shortest_notice >= 4 && longest_notice <= text_area_size - 1);

// Returns the message in message_buffer, read from current_message_name, to
// its sender: prints "-mail to ... returned to sender", makes the sender the
// addressee and the daemon the sender, puts the notice (head, addressee,
// tail) in front of the text, cut so that the whole fits 4095 characters, and
// rewrites the file (in the area's group). The three pieces must hold 4 to
// 4095 characters.
// Prints "Cannot reopen ... for write!" when the file could not be
// rewritten; it then holds what it held before.
void return_to_sender(MessageArea& area, const char* head, const char* addressee, const char* tail);
