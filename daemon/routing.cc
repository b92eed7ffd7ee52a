#include "routing.h"

#include <cstdio>
#include <new>
#include <string_view>

#include "alias.h"
#include "directory_search.h"
#include "message.h"
#include "return_to_sender.h"
#include "rewrites.h"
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

// clang-format off
const Gateway gateways[] = {
    {"Telex", telex_gateway},
    {"Telegram", telegram_gateway},
    {"Internet", internet_gateway},
    {"Dialcom", dialcom_gateway},
    {"Purolater", purolater_gateway},
};
// clang-format on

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
    say(format_line(not_found_line, path.c_str()));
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
        say(format_line(alias_memory_line, path.c_str()));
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
    apply_alias(aliases);
    if (begins_with(addressee(), "All"))
        return;
    switch (find_user(settings.userFilePath.c_str(), addressee())) {
    case UserLookup::found:
        return;
    case UserLookup::unreadable:
        // A disk problem, or a user file that another program is saving, is
        // no reason to send mail back: it stays for the next run.
        print_not_found(settings.userFilePath);
        return;
    case UserLookup::not_found:
        return_to_sender(return_notice_head, saved_addressee, return_notice_tail);
        return;
    }
}

bool scan_messages()
{
    switch (find_first_message()) {
    case SearchStart::found:
        break;
    case SearchStart::none:
        return true;
    case SearchStart::unreadable:
        say(unreadable_directory_line);
        return false;
    case SearchStart::out_of_memory:
        say(directory_memory_line);
        return false;
    }
    do {
        if (rewrites_due())
            finish_grouped_rewrites();
        const char* name = current_message_name.c_str();
        switch (read_and_hold_message(name)) {
        case MessageRead::read:
            break;
        case MessageRead::not_a_file:
            // It became a link, a fifo or a directory after the search
            // listed it: passed over as the search would have.
            continue;
        case MessageRead::cannot_open:
            print_not_found(current_message_name);
            continue;
        case MessageRead::being_written:
            say(format_line(being_written_line, name));
            continue;
        }
        if (text_overflows(message_buffer)) {
            // Rewriting it would drop whatever the buffer couldn't hold.
            say(format_line(too_long_line, name));
        } else {
            route_message();
        }
        release_message();
    } while (find_next_message());
    finish_grouped_rewrites();
    return true;
}

int run_daemon(int argc, const char* const argv[])
{
    prepare_file_io();
    parse_arguments(argc, argv);
    if (!check_user_file(settings.userFilePath.c_str())) {
        print_not_found(settings.userFilePath);
        return 1;
    }
    if (!settings.aliasFilePath.empty() && !load_alias_file(settings.aliasFilePath))
        return 1;
    const bool completed = scan_messages();
    finish_rewrites();
    return completed ? 0 : 1;
}
