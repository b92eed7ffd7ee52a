// Accounts for every message of an area after a power cut, against the area
// as it was before the pass (ORIGINAL) and as an uncut pass left it
// (REFERENCE).
//
//   check_area cut|done|final AREA ORIGINAL REFERENCE
//
// Every message of ORIGINAL must still be in AREA under its name, and AREA
// may hold no other name than REFERENCE does, but for these:
// - cut, after a cut during a pass: each message wholly as it was or wholly
//   as the uncut pass left it, byte for byte; a temporary file of the cut
//   pass (.rewrite-*) and the daemon's lock file may be left;
// - done, after a cut once a pass had ended: each message as the uncut pass
//   left it, since a pass makes its rewrites last before it ends; the lock
//   file may be left (the pass removes it last), no temporary file;
// - final, after the pass that follows a cut: each message as the uncut
//   pass left it, and neither a temporary file nor the lock file is left.
// Prints one line for each fault, and then how many messages were old and
// new and how many temporary files were left; exit status 0 when there was
// no fault, 1 otherwise, 2 on a wrong command line or an unreadable
// directory.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "soak.h"

namespace {

namespace fs = std::filesystem;

std::optional<std::string> contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return std::nullopt;
    return bytes;
}

std::set<std::string> names_in(const fs::path& directory)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

constexpr std::string_view lock_file = ".fidomail-lock";

bool is_temporary(std::string_view name)
{
    return name.substr(0, 9) == ".rewrite-";
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 5 ? argv[1] : "";
    if (mode != "cut" && mode != "done" && mode != "final") {
        std::fprintf(stderr, "usage: check_area cut|done|final AREA ORIGINAL REFERENCE\n");
        return 2;
    }
    const bool old_allowed = mode == "cut";
    const bool temporary_allowed = mode == "cut";
    const bool lock_allowed = mode != "final";
    const fs::path area = argv[2];
    const fs::path original = argv[3];
    const fs::path reference = argv[4];
    std::set<std::string> in_area;
    std::set<std::string> in_original;
    std::set<std::string> in_reference;
    try {
        in_area = names_in(area);
        in_original = names_in(original);
        in_reference = names_in(reference);
    } catch (const fs::filesystem_error& error) {
        std::fprintf(stderr, "check_area: %s\n", error.what());
        return 2;
    }

    int faults = 0;
    int old_ones = 0;
    int new_ones = 0;
    int temporary = 0;
    for (const std::string& name : in_original) {
        if (!soak::is_message_name(name))
            continue;
        if (!in_area.contains(name)) {
            std::printf("lost %s\n", name.c_str());
            ++faults;
            continue;
        }
        const std::optional<std::string> now = contents(area / name);
        const std::optional<std::string> before = contents(original / name);
        const std::optional<std::string> after = contents(reference / name);
        if (!now || !before || !after) {
            std::printf("unreadable %s\n", name.c_str());
            ++faults;
        } else if (*now == *after) {
            ++new_ones;
        } else if (*now == *before && old_allowed) {
            ++old_ones;
        } else {
            std::printf("%s %s (%zu bytes, %zu before the pass, %zu after it)\n",
                        *now == *before ? "unchanged" : "torn", name.c_str(), now->size(),
                        before->size(), after->size());
            ++faults;
        }
    }
    for (const std::string& name : in_area) {
        if (is_temporary(name)) {
            ++temporary;
            if (!temporary_allowed) {
                std::printf("left %s\n", name.c_str());
                ++faults;
            }
        } else if (!in_reference.contains(name) && !(lock_allowed && name == lock_file)) {
            std::printf("stranger %s\n", name.c_str());
            ++faults;
        }
    }
    std::printf("%d old, %d new, %d temporary\n", old_ones, new_ones, temporary);
    return faults == 0 ? 0 : 1;
}
