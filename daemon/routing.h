// The daemon's one pass over the message files of the current directory.
#pragma once

// The whole run: settings, start-up checks, the alias list, the pass.
// Returns the exit status: 0 for a completed pass, 1 when the user file or
// the alias file can't be opened at start.
int run_daemon(int argc, const char* const argv[]);

// Routes every message file of the current directory once.
void scan_messages();

// Decides, from its addressee alone, the fate of the message in
// message_buffer, read from current_message_name.
void route_message();
