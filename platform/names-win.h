// File names on Windows. The system names files in UTF-16 and lets a name
// hold any 16-bit unit, a lone half of a surrogate pair too; the programs
// keep every name in UTF-8, so that no name is lost whatever the code page
// of the console or the command line, and convert at the edges: to UTF-16
// at each call of the system, to the console's code page when a name is
// printed, from the command line's code page when a path is given there.
#pragma once

#include <string>
#include <string_view>

// A name as the system gives it, in the form the programs keep names in:
// UTF-8, and a lone surrogate as the three bytes UTF-8 would give its code
// point (as WTF-8 does), so that every name converts back to itself.
std::string utf8_from_wide(std::wstring_view wide);

// The name that `utf8` stands for, as the system takes it; false when the
// bytes are no name of that form (such a name names no file).
bool wide_from_utf8(std::string_view utf8, std::wstring& wide);

// A name kept in UTF-8 in the code page `code_page`, as a console of that
// code page shows it: a character the code page lacks (a lone surrogate
// too) becomes '?', never a look-alike.
std::string to_code_page(std::string_view utf8, unsigned code_page);

// Text in the code page `code_page`, as a command line of that code page
// gives it, in UTF-8.
std::string from_code_page(std::string_view text, unsigned code_page);

// The argument of the command line at `argument` (argv's string, or a part
// of it after an option's letters) as it was typed, in UTF-8; false for a
// string that is no argument of ProgramArguments.
bool typed_argument(const char* argument, std::string& typed);
