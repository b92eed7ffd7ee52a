// The stored message: a 190-byte header followed by the text, one message
// per *.MSG file. Both programs keep exactly one message in memory, the
// static `message_buffer`, and fill it from a file with read_message. Putting
// it back into its file is the message area's work (area/message_file.h), so
// that every rewrite keeps the rules of sharing the area with the other
// programs; this record knows nothing of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "file_system.h"

// A 16-bit number as stored in a message file: low byte first, whatever the
// byte order of the host.
struct Word16 {
    unsigned char bytes[2];
};
static_assert(sizeof(Word16) == 2 && alignof(Word16) == 1);

constexpr std::uint16_t word_value(Word16 word)
{
    return static_cast<std::uint16_t>(word.bytes[0] | (word.bytes[1] << 8));
}

constexpr std::int16_t signed_word_value(Word16 word)
{
    const std::uint16_t value = word_value(word);
    return static_cast<std::int16_t>(value < 0x8000 ? value : value - 0x10000);
}

constexpr std::size_t name_field_size = 36;  // at most 35 characters and a NUL

// The first 190 bytes of a message file. Only the names, the subject, the
// date and the read count mean anything to this system; every other byte is
// carried through unchanged.
struct MessageHeader {
    char fromUserName[name_field_size];
    char toUserName[name_field_size];
    char subject[72];
    char DateTime[20];
    Word16 timesRead;  // signed
    Word16 destNode;
    Word16 origNode;
    Word16 cost;
    Word16 origNet;
    Word16 destNet;
    unsigned char unnamed[8];
    Word16 replyTo;
    Word16 Attribute;
    Word16 nextReply;
};

static_assert(sizeof(MessageHeader) == 190);
static_assert(alignof(MessageHeader) == 1);
static_assert(offsetof(MessageHeader, fromUserName) == 0);
static_assert(offsetof(MessageHeader, toUserName) == 36);
static_assert(offsetof(MessageHeader, subject) == 72);
static_assert(offsetof(MessageHeader, DateTime) == 144);
static_assert(offsetof(MessageHeader, timesRead) == 164);
static_assert(offsetof(MessageHeader, destNode) == 166);
static_assert(offsetof(MessageHeader, origNode) == 168);
static_assert(offsetof(MessageHeader, cost) == 170);
static_assert(offsetof(MessageHeader, origNet) == 172);
static_assert(offsetof(MessageHeader, destNet) == 174);
static_assert(offsetof(MessageHeader, unnamed) == 176);
static_assert(offsetof(MessageHeader, replyTo) == 184);
static_assert(offsetof(MessageHeader, Attribute) == 186);
static_assert(offsetof(MessageHeader, nextReply) == 188);

constexpr std::size_t text_area_size = 4096;  // at most 4095 characters and a NUL

// The message in memory, byte for byte like the first 4286 bytes of its file.
struct MessageBuffer {
    MessageHeader header;
    char text[text_area_size];
};

static_assert(sizeof(MessageBuffer) == 4286);
static_assert(offsetof(MessageBuffer, header) == 0);
static_assert(offsetof(MessageBuffer, text) == 190);

// The one message of the program; all zero at start.
extern MessageBuffer message_buffer;

// The value of a text field: its bytes up to the first NUL, or all of its
// bytes when it holds no NUL. Never a byte from outside the field.
template <std::size_t N> std::string_view field_value(const char (&field)[N])
{
    const void* nul = std::memchr(field, '\0', N);
    return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : N};
}

// Stores a name in a 36-byte name field: its first 35 characters and a NUL.
// The bytes of the field behind that NUL keep what they held.
void store_name(char (&field)[name_field_size], std::string_view name);

// True when the text area holds no NUL: the message's text runs past the
// 4095 characters the buffer can hold, so the buffer has only part of it.
bool text_overflows(const MessageBuffer& message);

// Fills message_buffer from the first 4286 bytes of the named file; every
// byte the file lacks reads as zero. Returns false, the buffer unchanged,
// when the file can't be opened for reading (missing, access refused, not a
// regular file, or a symbolic link when `links` refuses them).
bool read_message(const char* name, LinkRule links = LinkRule::follow);
bool read_message(FileSystem& file_system, const char* name, LinkRule links = LinkRule::follow);

// How many bytes of `message` its file holds: the header and the text
// without its NUL.
std::size_t stored_size(const MessageBuffer& message);
