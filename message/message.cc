#include "message.h"

#include <cstdio>

MessageBuffer message_buffer;

void store_name(char (&field)[name_field_size], std::string_view name)
{
    const std::size_t length = name.size() < name_field_size ? name.size() : name_field_size - 1;
    std::memmove(field, name.data(), length);
    field[length] = '\0';
}

bool text_overflows(const MessageBuffer& message)
{
    return std::memchr(message.text, '\0', text_area_size) == nullptr;
}

bool read_message(const char* name, LinkRule links)
{
    std::FILE* file = open_regular_file(name, links);
    if (!file)
        return false;

    // One request for the whole buffer: a short file, or a read that stops
    // early, leaves the rest zero so no byte of an earlier message remains.
    char* bytes = reinterpret_cast<char*>(&message_buffer);
    const std::size_t got = std::fread(bytes, 1, sizeof message_buffer, file);
    std::memset(bytes + got, 0, sizeof message_buffer - got);
    std::fclose(file);
    return true;
}

MessageRead read_and_hold_message(const char* name)
{
    std::size_t got = 0;
    switch (read_and_hold(name, &message_buffer, sizeof message_buffer, got)) {
    case HoldOutcome::held:
        break;
    case HoldOutcome::cannot_open:
        return MessageRead::cannot_open;
    case HoldOutcome::not_a_file:
        return MessageRead::not_a_file;
    case HoldOutcome::being_written:
        return MessageRead::being_written;
    }
    char* bytes = reinterpret_cast<char*>(&message_buffer);
    std::memset(bytes + got, 0, sizeof message_buffer - got);
    return MessageRead::read;
}

void release_message()
{
    release_held_file();
}

namespace {

// The header and the text without its NUL.
std::size_t stored_size()
{
    return sizeof(MessageHeader) + std::strlen(message_buffer.text);
}

}  // namespace

bool rewrite_message(const char* name)
{
    if (text_overflows(message_buffer))
        return false;
    return replace_file_content(name, &message_buffer, stored_size());
}

unsigned queue_rewrite_message(const char* name)
{
    if (text_overflows(message_buffer))
        return 0;
    return queue_replacement(name, &message_buffer, stored_size());
}
