// The rules of the Windows file system unit that tests reach directly,
// where wine can't make the files they are about.
#pragma once

#include <cstdint>

#include "file_system.h"

// What a file is, by its attributes and, for a reparse point, the tag that
// says which kind: a link only for a name surrogate (a symbolic link, a
// junction), which leads to another name; any other reparse point (a cloud
// placeholder, a deduplicated or compressed file) is the file itself, read
// through the driver that owns the tag, unless it stands for a socket or a
// device.
FileKind kind_of_attributes(std::uint32_t attributes, std::uint32_t reparse_tag);
