#include "names-win.h"

#include <cstdint>

#include <windows.h>

namespace {

bool is_high_surrogate(std::uint32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool is_ascii(std::string_view text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

void append_code_point(std::string& out, std::uint32_t point)
{
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | point >> 6);
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | point >> 12);
        out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | point >> 18);
        out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// The code point that starts at `at`, moving `at` past it; false for bytes
// that start none: a stray or missing continuation byte, an overlong form,
// a point past U+10FFFF, or a surrogate pair spelt as two points (a pair
// takes the four-byte form, so that each name has one spelling).
bool next_code_point(std::string_view text, std::size_t& at, std::uint32_t& point)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
        point = lead;
        ++at;
        return true;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1Fu;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0Fu;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07u;
        least = 0x10000;
    } else {
        return false;
    }
    if (text.size() - at < length)
        return false;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return false;
        point = point << 6 | (byte(at + i) & 0x3Fu);
    }
    if (point < least || point > 0x10FFFF)
        return false;
    at += length;
    if (is_high_surrogate(point) && at + 3 <= text.size()) {
        std::size_t after = at;
        std::uint32_t next = 0;
        if (next_code_point(text, after, next) && is_low_surrogate(next))
            return false;
    }
    return true;
}

// `utf8` in UTF-16 for display: what is no character (a lone surrogate, a
// byte that starts no code point) becomes '?'.
std::wstring printable_wide(std::string_view utf8)
{
    std::wstring wide;
    std::size_t at = 0;
    while (at < utf8.size()) {
        std::uint32_t point = 0;
        if (!next_code_point(utf8, at, point)) {
            wide += L'?';
            ++at;
        } else if (is_high_surrogate(point) || is_low_surrogate(point)) {
            wide += L'?';
        } else if (point >= 0x10000) {
            wide += static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(point);
        }
    }
    return wide;
}

std::string narrow(const std::wstring& wide, UINT code_page, DWORD flags, const char* unknown)
{
    const int size = static_cast<int>(wide.size());
    const int length =
        ::WideCharToMultiByte(code_page, flags, wide.data(), size, nullptr, 0, unknown, nullptr);
    if (length <= 0)
        return {};
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(code_page, flags, wide.data(), size, bytes.data(), length, unknown,
                          nullptr);
    return bytes;
}

}  // namespace

std::string utf8_from_wide(std::wstring_view wide)
{
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(wide[i]);
        if (is_high_surrogate(unit) && i + 1 < wide.size()
            && is_low_surrogate(static_cast<std::uint32_t>(wide[i + 1]))) {
            const auto low = static_cast<std::uint32_t>(wide[++i]);
            append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else {
            append_code_point(out, unit);  // a lone surrogate as its own point
        }
    }
    return out;
}

bool wide_from_utf8(std::string_view utf8, std::wstring& wide)
{
    wide.clear();
    wide.reserve(utf8.size());
    std::size_t at = 0;
    while (at < utf8.size()) {
        std::uint32_t point = 0;
        if (!next_code_point(utf8, at, point))
            return false;
        if (point >= 0x10000) {
            wide += static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(point);
        }
    }
    return true;
}

std::string to_code_page(std::string_view utf8, unsigned code_page)
{
    // Every code page a console or a command line uses spells ASCII as ASCII.
    if (is_ascii(utf8))
        return std::string(utf8);
    const std::wstring wide = printable_wide(utf8);
    // Some code pages, UTF-8 among them, take neither a character for
    // those they lack nor the flag that refuses look-alikes: the call
    // fails with either, and is then made without them.
    std::string bytes = narrow(wide, code_page, WC_NO_BEST_FIT_CHARS, "?");
    if (bytes.empty())
        bytes = narrow(wide, code_page, 0, nullptr);
    return bytes;
}

std::string from_code_page(std::string_view text, unsigned code_page)
{
    if (is_ascii(text) || code_page == CP_UTF8)
        return std::string(text);
    const int size = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
    if (length <= 0)
        return std::string(text);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(code_page, 0, text.data(), size, wide.data(), length);
    return utf8_from_wide(wide);
}
