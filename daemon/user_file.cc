#include "user_file.h"

#include <cstdio>
#include <cstring>

#include "file_io.h"

namespace {

UserRecord user_record;

// Records are read one at a time, but through a large buffer, so a big user
// file costs few system calls.
char read_ahead[64 * 1024];

bool record_matches(const UserRecord& record, std::string_view name)
{
    return name.size() < sizeof record.bytes && std::memcmp(record.bytes, name.data(), name.size()) == 0
           && record.bytes[name.size()] == '\0';
}

}  // namespace

UserLookup find_user(const char* userFilePath, std::string_view name)
{
    std::FILE* file = open_regular_file(userFilePath, LinkRule::follow);
    if (!file)
        return UserLookup::unreadable;
    std::setvbuf(file, read_ahead, _IOFBF, sizeof read_ahead);

    user_record.bytes[0] = '\0';
    bool at_end = false;
    while (!at_end && !record_matches(user_record, name)) {
        const std::size_t got = std::fread(user_record.bytes, 1, sizeof user_record.bytes, file);
        if (got < sizeof user_record.bytes) {
            if (std::ferror(file)) {
                std::fclose(file);
                return UserLookup::unreadable;
            }
            // Nothing of an earlier record may stand behind a cut last one.
            std::memset(user_record.bytes + got, 0, sizeof user_record.bytes - got);
            at_end = true;
        }
    }
    std::fclose(file);
    return record_matches(user_record, name) ? UserLookup::found : UserLookup::not_found;
}
