#include "routing.h"

#include <cstdio>
#include <new>
#include <string_view>

#include "alias.h"
#include "directory_search.h"
#include "message.h"
#include "return_to_sender.h"
#include "settings.h"
#include "user_file.h"

namespace {

// Read once at start; it serves the whole run.
AliasList aliases;

// The gateways take their mail as it is: handing it over changes nothing.
void telex_gateway(const char*) {}
void telegram_gateway(const char*) {}
void internet_gateway(const char*) {}
void dialcom_gateway(const char*) {}
void purolater_gateway(const char*) {}

struct Gateway {
    std::string_view keyword;
    void (*handler)(const char*);
};

const Gateway gateways[] = {
    {"Telex", telex_gateway},
    {"Telegram", telegram_gateway},
    {"Internet", internet_gateway},
    {"Dialcom", dialcom_gateway},
    {"Purolater", purolater_gateway},
};

// Case-sensitive, over the whole length of `prefix`.
bool begins_with(std::string_view name, std::string_view prefix)
{
    return name.substr(0, prefix.size()) == prefix;
}

std::string_view addressee()
{
    return field_value(message_buffer.header.toUserName);
}

// The one wording for every file that can't be opened or read.
void print_not_found(const std::string& path)
{
    std::printf("Error: %s not found\n", path.c_str());
}

// The file at `path` can be opened for reading and is a regular file.
bool can_open(const std::string& path)
{
    std::FILE* file = open_regular_file(path.c_str(), LinkRule::follow);
    if (!file)
        return false;
    std::fclose(file);
    return true;
}

// Loads the alias list from the alias file. Returns false, having printed
// why, when the file can't be opened or its list doesn't fit in memory.
bool load_alias_file(const std::string& path)
{
    std::FILE* file = open_regular_file(path.c_str(), LinkRule::follow);
    if (!file) {
        print_not_found(path);
        return false;
    }
    try {
        aliases = load_aliases(file);
    } catch (const std::bad_alloc&) {
        std::fclose(file);
        std::printf("Error: Not enough memory for the aliases of %s\n", path.c_str());
        return false;
    }
    std::fclose(file);
    return true;
}

}  // namespace

void route_message()
{
    if (begins_with(addressee(), settings.daemonName))
        return;
    for (const Gateway& gateway : gateways) {
        if (begins_with(addressee(), gateway.keyword)) {
            gateway.handler("Sysop");
            return;
        }
    }
    apply_alias(aliases.head());
    if (begins_with(addressee(), "All"))
        return;
    switch (find_user(settings.userFilePath.c_str(), addressee())) {
    case UserLookup::found:
        return;
    case UserLookup::unreadable:
        // A disk problem is no reason to send mail back: it stays for the
        // next run.
        print_not_found(settings.userFilePath);
        return;
    case UserLookup::not_found:
        return_to_sender(return_notice_head, saved_addressee, return_notice_tail);
        return;
    }
}

void scan_messages()
{
    for (bool found = find_first_message(); found; found = find_next_message()) {
        const char* name = current_message_name.c_str();
        if (!read_message(name, LinkRule::refuse)) {
            print_not_found(current_message_name);
            continue;
        }
        if (text_overflows(message_buffer)) {
            // Rewriting it would drop whatever the buffer couldn't hold.
            std::printf("Warning: %s has more than 4095 characters of text, left alone\n", name);
            continue;
        }
        route_message();
    }
}

int run_daemon(int argc, const char* const argv[])
{
    parse_arguments(argc, argv);
    if (!can_open(settings.userFilePath)) {
        print_not_found(settings.userFilePath);
        return 1;
    }
    if (!settings.aliasFilePath.empty() && !load_alias_file(settings.aliasFilePath))
        return 1;
    scan_messages();
    return 0;
}
