// The stored message moved between its file and memory by the rules of the
// message area: the daemon's read, which holds the file, and every rewrite,
// which never writes a message in place (message_area.h). The record itself
// is message/message.h.
#pragma once

#include <string>

#include "file_system.h"
#include "message.h"
#include "message_area.h"

// Replaces the named file's content by the header and the text (without its
// NUL) of message_buffer, as a rewrite of its own. Returns true only when
// the new content is stored whole; after false the file holds its earlier
// content byte for byte. A buffer whose text overflows is never written: its
// file would lose the rest of the text.
bool rewrite_message(const char* name);
bool rewrite_message(FileSystem& file_system, const char* name);

// How the daemon's read of a message file went.
enum class MessageRead {
    read,           // message_buffer holds it, and the file is held
    cannot_open,    // missing, access refused, or not read whole
    not_a_file,     // no longer a regular file, or a symbolic link
    being_written,  // another program is writing it: message_buffer not to be used
};

// The daemon's read: fills message_buffer from the named file as
// read_message does, symbolic links refused, but only when no other program
// is writing the file, and then holds it in `area` (see MessageArea::hold).
MessageRead read_and_hold_message(MessageArea& area, const char* name);

// The daemon's rewrite of the message it holds, from message_buffer: as
// rewrite_message, but waiting in the area's group (MessageArea::rewrite).
// When the new content can't be stored, `failure_line` is printed in its
// place among the lines of the pass; `announcement`, if any, before it once
// the rewrite is done.
void queue_rewrite_message(MessageArea& area, const char* name, std::string failure_line,
                           std::string announcement = {});
