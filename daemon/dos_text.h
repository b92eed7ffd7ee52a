// Reading a DOS text file line by line, the same on every platform: the
// alias file is written by DOS tools, and the host's own text mode would
// read its line ends and its end-of-file mark differently.
#pragma once

#include <cstddef>
#include <cstdio>

struct DosTextFile {
    std::FILE* file;      // opened to read bytes as stored
    bool at_end = false;  // the end of the file, or its first Ctrl-Z, was met
};

// Reads one line into `line` as a DOS C library reads a text file with
// fgets: the characters up to and including the line end, but never more
// than size - 1 of them, then a NUL. A CR LF pair reads as one LF, a lone LF
// also ends the line, a CR not followed by LF is an ordinary character, and
// the first Ctrl-Z (0x1A) ends the file. Returns false when nothing could be
// read: at the end of the file or on a read error.
bool read_dos_line(DosTextFile& in, char* line, std::size_t size);
