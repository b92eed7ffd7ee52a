// Reading a DOS text file line by line, the same on every platform: the
// alias file is written by DOS tools, and the host's own text mode would
// read its line ends and its end-of-file mark differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

class DosTextFile {
public:
    // Reads the file's bytes through `read`, which gives up to `size` bytes
    // into `buffer`: how many came, 0 at the end, -1 on a read error.
    using Reader = std::function<std::int64_t(void* buffer, std::size_t size)>;
    explicit DosTextFile(Reader read)
        : read_(std::move(read))
    {
    }

    // The next byte as stored, or -1 at the end of the file or after a read
    // error.
    int next_byte();
    // Puts the byte just taken back, to be taken again.
    void put_back() { --position_; }
    bool failed() const { return failed_; }

    bool at_end = false;  // the end of the file, or its first Ctrl-Z, was met

private:
    Reader read_;
    unsigned char buffer_[4096];
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    bool failed_ = false;
    bool exhausted_ = false;
};

// Reads one line into `line` as a DOS C library reads a text file with
// fgets: the characters up to and including the line end, but never more
// than size - 1 of them, then a NUL. A CR LF pair reads as one LF, a lone LF
// also ends the line, a CR not followed by LF is an ordinary character, and
// the first Ctrl-Z (0x1A) ends the file. Returns false when nothing could be
// read: at the end of the file or on a read error.
bool read_dos_line(DosTextFile& in, char* line, std::size_t size);
