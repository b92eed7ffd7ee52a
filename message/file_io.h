// The two things the programs ask of the file system, kept apart from the
// message handling so that only this unit knows the platform.
#pragma once

#include <cstddef>
#include <cstdio>

enum class LinkRule { follow, refuse };

// Opens an existing regular file to read its bytes as stored (no line-end
// translation, no end-of-file character). Returns null when the file can't
// be opened, when it is a directory, device, fifo or socket, and, with
// LinkRule::refuse, when the name is a symbolic link. The caller closes it.
std::FILE* open_regular_file(const char* path, LinkRule links);

// Stores `size` bytes at `data` as the whole content of the file at `path`,
// creating it as an ordinary file when it is missing. At every moment the
// file holds either its earlier content or the new one, whole, and the new
// content is on the disk before it takes the old one's place. Returns false,
// the file unchanged, when the content could not be stored whole, when the
// file is read-only (no write permission bit at all, whoever asks) or not
// writable by this process, and when the name is a symbolic link or not a
// regular file. On success the file keeps its permission bits, and its owner
// where the process may set it.
bool replace_file_content(const char* path, const void* data, std::size_t size);
