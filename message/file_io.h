// What the programs ask of the file system, kept apart from the message
// handling so that only this unit knows the platform (file_io-posix.cc,
// file_io-win.cc). The rules for sharing the message area with the other
// programs of the BBS (mailer, tosser, the BBS itself) are written down at
// the top of each platform file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

enum class LinkRule { follow, refuse };

// Sets the process up for a live message area, once, before any file is
// touched: a write over a file-size limit then fails like any other write
// instead of ending the process, and the notice that another program wants
// to write a held message file doesn't end it either.
void prepare_file_io();

// Opens an existing regular file to read its bytes as stored (no line-end
// translation, no end-of-file character). Returns null when the file can't
// be opened, when it is a directory, device, fifo or socket, and, with
// LinkRule::refuse, when the name is a symbolic link. The caller closes it.
std::FILE* open_regular_file(const char* path, LinkRule links);

// --- Plain reading, for the user file look-ups --------------------------

// What tells one state of a file from another: which file it is, how long
// it is and when it last changed. Two equal stamps taken at different
// moments mean the file was left as it was in between.
struct FileStamp {
    std::uint64_t volume = 0;
    std::uint64_t id = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds, or the platform's own unit
    std::int64_t changed = 0;

    bool operator==(const FileStamp&) const = default;
};

using FileHandle = std::intptr_t;
inline constexpr FileHandle no_file = -1;

// Opens an existing regular file for plain reads (links followed). Returns
// no_file when it can't be opened or isn't a regular file.
FileHandle open_for_reading(const char* path);

// Reads up to `size` bytes at the file's position. Returns how many came, 0
// at the end of the file, or -1 on a read error.
std::int64_t read_some(FileHandle file, void* buffer, std::size_t size);

// The stamp of an open file, or of the file a path names now. False when it
// can't be had (the path names nothing, for instance).
bool stamp_of(FileHandle file, FileStamp& stamp);
bool stamp_of_path(const char* path, FileStamp& stamp);

void close_file(FileHandle file);

// --- A message file between its read and its rewrite ---------------------

enum class HoldOutcome {
    held,           // read, and held until released or rewritten
    cannot_open,    // missing, access refused, no handle free
    not_a_file,     // a directory, device, fifo, socket or symbolic link now
    being_written,  // another program has it open for writing: not read
};

// Opens the message file `path` (links refused) to read it, makes sure that
// no other program has it open for writing, and reads at most `size` bytes
// from its start into `buffer`, setting `got`. The file then stays held:
// another program that starts to write it from now on is noticed, and a
// replace_file_content of the same path refuses to put the new content over
// what that program wrote. Holding a file releases the one held before.
HoldOutcome read_and_hold(const char* path, void* buffer, std::size_t size, std::size_t& got);

// Lets go of the held message file, if any. Another program waiting to
// write it goes on now.
void release_held_file();

// --- Rewriting a file safely ---------------------------------------------

// Stores `size` bytes at `data` as the whole content of the file at `path`,
// creating it as an ordinary file when it is missing. At every moment the
// file holds either its earlier content or the new one, whole, and the new
// content is on the disk before it takes the old one's place. Returns false,
// the file as it was, when the content could not be stored whole, when the
// file is read-only (no write permission bit at all, whoever asks) or not
// writable by this process, and when the name is a symbolic link or not a
// regular file. When `path` is the held message file, it also returns false,
// leaving the file as the other program left it, when since the read another
// program wrote the file, opened it for writing, replaced it or removed it;
// after a success the hold ends. On success the file keeps its permission
// bits, and its owner where the process may set it.
bool replace_file_content(const char* path, const void* data, std::size_t size);

// The daemon's rewrites, grouped: a sync costs more than anything else a
// rewrite does, and syncing many files one after the other costs little
// more than syncing one. queue_replacement checks and writes the new
// content as replace_file_content does but leaves it in its temporary file,
// unsynced, and takes over the hold of the held message. It returns 0 when
// the rewrite failed at once (the file as it was), else the number of the
// queued rewrite, from 1 up. A second queue_replacement of the message
// queued last puts its newer content in the place of the queued one and
// returns the same number. Until the queue is finished, every file is as it
// was, and a program that wants to write a queued message waits.
unsigned queue_replacement(const char* path, const void* data, std::size_t size);

// Syncs every queued temporary file, one after the other, then puts each in
// its file's place in order, with every check of replace_file_content made
// again at that moment, and tells `outcome` the number of each and whether
// its new content was stored. The queue is empty afterwards.
void finish_queued_replacements(const std::function<void(unsigned, bool)>& outcome);

// Makes the names of the files replaced so far last on the disk, after a
// power cut too. The daemon calls it once, at the end of its pass.
void finish_rewrites();
