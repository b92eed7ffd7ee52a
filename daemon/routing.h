// The daemon's one pass over the message files of the current directory.
#pragma once

#include "console.h"
#include "file_system.h"
#include "message_area.h"

// The console lines of the pass itself.
//
// A user file or alias file that can't be opened at start, a message file
// that can't be opened, and a user file that can't be read or doesn't settle
// during a look-up: with the path.
inline constexpr const char* not_found_line = "Error: %s not found\n";
// A text longer than the buffer holds; the file is not touched.
inline constexpr const char* too_long_line =
    "Warning: %s has more than 4095 characters of text, left alone\n";
// Another program has the message file open for writing: left for the next run.
inline constexpr const char* being_written_line =
    "Warning: %s is being written by another program, left alone\n";
// Another program is saving the user file, and it didn't settle: the message
// (the second name) is left for the next run rather than returned.
inline constexpr const char* user_file_being_written_line =
    "Warning: %s is being written by another program, %s left alone\n";
// Another daemon kept the message area for too long: exit status 1.
inline constexpr const char* another_daemon_line =
    "Error: Another daemon is at work in this directory\n";
// The lock file (lock_file_name) can't be used: the pass runs without the
// lock and leaves what a killed run left.
inline constexpr const char* lock_not_a_file_line =
    "Warning: .fidomail-lock is not a regular file, the pass runs without the lock\n";
inline constexpr const char* lock_not_ours_line =
    "Warning: .fidomail-lock belongs to %s, the pass runs without the lock\n";
inline constexpr const char* lock_failed_line =
    "Warning: Cannot lock this directory with .fidomail-lock, the pass runs without the lock\n";
// The lock file's name was removed or replaced during the pass, by a user
// who may write the area, and another daemon may hold the area now: the
// rewrites still waiting are dropped, their messages left as they were
// for the next run, and the daemon takes the lock anew before it goes on.
inline constexpr const char* lock_taken_away_line =
    "Warning: .fidomail-lock was removed or replaced during the pass, the waiting rewrites are "
    "left for the next run\n";
// In place of a rewrite's failure line: another program changed the
// message during its swap, the swap back and the putting back of that
// program's version failed (an I/O error), and so the message (the first
// name) holds the daemon's rewrite, that version the second name.
inline constexpr const char* kept_version_line =
    "Error: %s holds the daemon's rewrite, the version another program wrote is kept as %s\n";
// The pass can't list the message area: exit status 1, nothing routed.
inline constexpr const char* unreadable_directory_line =
    "Error: Cannot read the current directory\n";
inline constexpr const char* directory_memory_line =
    "Error: Not enough memory to read the current directory\n";
// No file descriptor was left (the process's limit of open files) for the
// current directory, or for the user file (the path): at start, exit status
// 1; during the pass, the message is left for the next run.
inline constexpr const char* directory_descriptor_line =
    "Error: Too many open files to read the current directory\n";
inline constexpr const char* user_file_descriptor_line = "Error: Too many open files to read %s\n";
// The alias list doesn't fit in memory: exit status 1, nothing routed.
inline constexpr const char* alias_memory_line = "Error: Not enough memory for the aliases of %s\n";
// Memory ran out anywhere else: the rewrites still waiting are dropped, every
// file stays whole, exit status 1. Printed as it stands, with no memory.
inline constexpr const char* memory_line = "Error: Not enough memory, the pass ends here\n";

// The whole run: settings, start-up checks, the alias list, the lock on the
// message area, the pass, on the given file system and console; or, for a
// command line that asks for the usage text or the version alone, just that
// on standard output, with nothing opened. Returns the exit status: 0 for a
// completed pass and for the usage text or the version, 1 when the user file or the alias
// file can't be opened at start, when memory runs out, when another daemon
// keeps the area too long, or when the current directory can't be read.
int run_daemon(int argc, const char* const argv[], FileSystem& file_system, Console& console);
int run_daemon(int argc, const char* const argv[]);

// Takes the lock on the message area, waiting for another daemon at work
// there, and removes what a killed run left; or says why the pass runs
// without the lock. False, having said so, when another daemon kept the
// area too long.
bool lock_message_area(MessageArea& area);

// Routes every message file of the current directory once. Returns false,
// having printed why, when the directory can't be read, or when the lock
// was taken away and another daemon then kept the area too long.
bool scan_messages(MessageArea& area);

// Decides, from its addressee alone, the fate of the message in
// message_buffer, read from current_message_name.
void route_message(MessageArea& area);
