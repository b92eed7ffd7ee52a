#include "message.h"

#include <cstdint>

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
    return read_message(system_file_system(), name, links);
}

bool read_message(FileSystem& file_system, const char* name, LinkRule links)
{
    const FileSystem::Opened opened = file_system.open_to_read(name, links);
    if (!opened.file)
        return false;

    // One request for the whole buffer: a short file, or a read that stops
    // early, leaves the rest zero so no byte of an earlier message remains.
    char* bytes = reinterpret_cast<char*>(&message_buffer);
    std::size_t got = 0;
    while (got < sizeof message_buffer) {
        const std::int64_t n =
            file_system.read(*opened.file, bytes + got, sizeof message_buffer - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    std::memset(bytes + got, 0, sizeof message_buffer - got);
    return true;
}

std::size_t stored_size(const MessageBuffer& message)
{
    return sizeof(MessageHeader) + std::strlen(message.text);
}
