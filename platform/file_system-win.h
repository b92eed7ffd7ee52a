// The rules of the Windows file system unit that tests reach directly,
// where wine can't make the files they are about, and the moments of a
// replace at which a test makes another program act.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "file_system.h"

// What a file is, by its attributes and, for a reparse point, the tag that
// says which kind: a link only for a name surrogate (a symbolic link, a
// junction), which leads to another name; any other reparse point (a cloud
// placeholder, a deduplicated or compressed file) is the file itself, read
// through the driver that owns the tag, unless it stands for a socket or a
// device.
FileKind kind_of_attributes(std::uint32_t attributes, std::uint32_t reparse_tag);

// The moments of a rewrite's replace that another program can reach:
// - one_step_last_look: before the last look at the held message on the
//   way of the one-step replace (each try);
// - holds_released: on the classic way, once the daemon has let go of the
//   message, before it opens the name alone;
// - before_rename: on the classic way, after that open and before the
//   rename, the moment that stays exposed.
enum class ReplaceMoment { one_step_last_look, holds_released, before_rename };

// The system's file system, with `at_moment` called at each of those
// moments: for the tests that have another program act there.
std::unique_ptr<FileSystem> file_system_acting_at(std::function<void(ReplaceMoment)> at_moment);
