#include "dos_text.h"

namespace {

constexpr int ctrl_z = 0x1A;
constexpr int end_of_file = -1;

// The next character after the CR LF translation, or end_of_file.
int next_character(DosTextFile& in)
{
    if (in.at_end)
        return end_of_file;
    const int c = in.next_byte();
    if (c == end_of_file || c == ctrl_z) {
        in.at_end = true;
        return end_of_file;
    }
    if (c != '\r')
        return c;
    const int after = in.next_byte();
    if (after == '\n')
        return '\n';
    if (after != end_of_file)
        in.put_back();  // a Ctrl-Z behind it still ends the file
    return '\r';
}

}  // namespace

int DosTextFile::next_byte()
{
    if (position_ == filled_) {
        if (exhausted_)
            return end_of_file;
        // Keep the last byte, so that it can be put back.
        if (filled_ > 0) {
            buffer_[0] = buffer_[filled_ - 1];
            position_ = filled_ = 1;
        }
        const std::int64_t got = read_(buffer_ + filled_, sizeof buffer_ - filled_);
        if (got <= 0) {
            failed_ = got < 0;
            exhausted_ = true;
            return end_of_file;
        }
        filled_ += static_cast<std::size_t>(got);
    }
    return buffer_[position_++];
}

bool read_dos_line(DosTextFile& in, char* line, std::size_t size)
{
    std::size_t length = 0;
    while (length + 1 < size) {
        const int c = next_character(in);
        if (c == end_of_file)
            break;
        line[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line[length] = '\0';
    if (in.failed()) {
        in.at_end = true;
        return false;
    }
    return length > 0;
}
