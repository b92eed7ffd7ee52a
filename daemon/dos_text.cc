#include "dos_text.h"

namespace {

constexpr int ctrl_z = 0x1A;

// The next character after the CR LF translation, or EOF at the end.
int next_character(DosTextFile& in)
{
    if (in.at_end)
        return EOF;
    const int c = std::getc(in.file);
    if (c == EOF || c == ctrl_z) {
        in.at_end = true;
        return EOF;
    }
    if (c != '\r')
        return c;
    const int after = std::getc(in.file);
    if (after == '\n')
        return '\n';
    if (after != EOF)
        std::ungetc(after, in.file);  // a Ctrl-Z behind it still ends the file
    return '\r';
}

}  // namespace

bool read_dos_line(DosTextFile& in, char* line, std::size_t size)
{
    std::size_t length = 0;
    while (length + 1 < size) {
        const int c = next_character(in);
        if (c == EOF)
            break;
        line[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line[length] = '\0';
    if (std::ferror(in.file)) {
        in.at_end = true;
        return false;
    }
    return length > 0;
}
