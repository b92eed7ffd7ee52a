// The search of the current directory for message files, one name at a
// time, as the pass needs it.
#pragma once

#include <string>

#include "file_system.h"

// The message file being routed, as the search found it: a bare name in the
// current directory.
extern std::string current_message_name;

enum class SearchStart {
    found,          // current_message_name names the first message file
    none,           // the directory holds no message file
    unreadable,     // the directory can't be listed, or reading it failed
    no_descriptor,  // no file descriptor left to open the directory with
    out_of_memory,  // the names of the directory don't fit in memory
};

// Starts the search and finds its first message file. A message file is a
// regular file whose name ends in ".MSG", in any letter case, and doesn't
// begin with "."; directories, devices, fifos, sockets and symbolic links
// are passed over. The names come in the order the directory gives them.
// The directory is read whole at the start, so a file rewritten during the
// pass is never found twice.
SearchStart find_first_message(FileSystem& file_system);

// Finds the next message file into current_message_name; false at the end.
bool find_next_message();
