// Nicknames: the alias list read from the alias file at start, and the
// substitution of a nickname by the user's name.
#pragma once

struct AliasEntry;

// Readdresses the message in message_buffer when its addressee is a
// nickname of the list starting at `head`, and rewrites its file.
void apply_alias(const AliasEntry* head);
