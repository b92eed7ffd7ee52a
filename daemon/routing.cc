#include "routing.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>

#include "alias.h"
#include "directory_search.h"
#include "message_file.h"
#include "return_to_sender.h"
#include "rewrites.h"
#include "settings.h"
#include "user_file.h"

namespace {

// Read once at start; it serves the whole run. None without an alias file.
// (Made only then: an empty list takes memory, which must not run out before
// the run can say so.)
std::optional<AliasList> aliases;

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

// The one wording for every file that can't be opened or read; `shown_path`
// as the console line shows it.
void print_not_found(MessageArea& area, const std::string& shown_path)
{
    area.say(format_line(not_found_line, shown_path.c_str()));
}

// Why the user file can't be read: no descriptor left, or anything else.
void print_user_file_fault(MessageArea& area, Fault fault)
{
    const std::string path = display_name(settings.userFilePath);
    if (fault == Fault::exhausted)
        area.say(format_line(user_file_descriptor_line, path.c_str()));
    else
        print_not_found(area, path);
}

// Loads the alias list from the alias file. Returns false, having printed
// why, when the file can't be opened or its list doesn't fit in memory.
bool load_alias_file(MessageArea& area, Console& console, const std::string& path)
{
    FileSystem& file_system = area.file_system();
    FileSystem::Opened opened = file_system.open_to_read(path, LinkRule::follow);
    if (!opened.file) {
        print_not_found(area, display_name(path));
        return false;
    }
    DosTextFile in([&](void* buffer, std::size_t size) {
        return file_system.read(*opened.file, buffer, size);
    });
    try {
        aliases = load_aliases(in, console);
    } catch (const std::bad_alloc&) {
        aliases.reset();
        area.say(format_line(alias_memory_line, display_name(path).c_str()));
        return false;
    }
    return true;
}

}  // namespace

void route_message(MessageArea& area)
{
    if (begins_with(addressee(), settings.daemonName))
        return;
    for (const Gateway& gateway : gateways) {
        if (begins_with(addressee(), gateway.keyword)) {
            gateway.handler("Sysop");
            return;
        }
    }
    if (aliases)
        apply_alias(*aliases, area);
    if (begins_with(addressee(), "All"))
        return;
    // A disk problem, or a user file that another program is saving, is no
    // reason to send mail back: it stays for the next run.
    switch (find_user(area, settings.userFilePath.c_str(), addressee())) {
    case UserLookup::found:
        return;
    case UserLookup::unreadable:
        print_user_file_fault(area, Fault::failed);
        return;
    case UserLookup::no_descriptor:
        print_user_file_fault(area, Fault::exhausted);
        return;
    case UserLookup::unsettled:
        area.say(format_line(user_file_being_written_line,
                             display_name(settings.userFilePath).c_str(),
                             shown_file_name(current_message_name).c_str()));
        return;
    case UserLookup::not_found:
        return_to_sender(area, return_notice_head, saved_addressee, return_notice_tail);
        return;
    }
}

bool lock_message_area(MessageArea& area)
{
    switch (area.lock_area()) {
    case MessageArea::Lock::locked:
        area.remove_stale_temporaries();
        break;
    case MessageArea::Lock::unavailable:
        break;
    case MessageArea::Lock::not_a_file:
        area.say(lock_not_a_file_line);
        break;
    case MessageArea::Lock::not_ours:
        area.say(format_line(lock_not_ours_line, display_name(area.lock_owner()).c_str()));
        break;
    case MessageArea::Lock::failed:
        area.say(lock_failed_line);
        break;
    case MessageArea::Lock::timed_out:
        area.say(another_daemon_line);
        return false;
    }
    return true;
}

bool scan_messages(MessageArea& area)
{
    switch (find_first_message(area.file_system())) {
    case SearchStart::found:
        break;
    case SearchStart::none:
        return true;
    case SearchStart::unreadable:
        area.say(unreadable_directory_line);
        return false;
    case SearchStart::no_descriptor:
        area.say(directory_descriptor_line);
        return false;
    case SearchStart::out_of_memory:
        area.say(directory_memory_line);
        return false;
    }
    do {
        if (area.rewrites_due())
            area.finish_rewrites();
        if (area.lock_taken_away()) {
            // Another daemon may hold the area now: this one waits for it
            // like any second daemon, and goes on with the rest of the
            // listing once it holds the area again.
            area.yield_area();
            area.say(lock_taken_away_line);
            if (!lock_message_area(area))
                return false;
        }
        const std::string name = shown_file_name(current_message_name);
        switch (read_and_hold_message(area, current_message_name.c_str())) {
        case MessageRead::read:
            break;
        case MessageRead::not_a_file:
            // It became a link, a fifo or a directory after the search
            // listed it: passed over as the search would have.
            continue;
        case MessageRead::cannot_open:
            print_not_found(area, name);
            continue;
        case MessageRead::being_written:
            area.say(format_line(being_written_line, name.c_str()));
            continue;
        }
        if (text_overflows(message_buffer)) {
            // Rewriting it would drop whatever the buffer couldn't hold.
            area.say(format_line(too_long_line, name.c_str()));
        } else {
            route_message(area);
        }
        area.release();
    } while (find_next_message());
    return true;
}

namespace {

// The run, up to the memory that may run out anywhere in it.
int run_pass(int argc, const char* const argv[], FileSystem& file_system, Console& console)
{
    aliases.reset();
    parse_arguments(argc, argv);
    MessageArea area(file_system, console);
    area.say_kept_versions_with([](const std::string& path, const std::string& kept_as) {
        return format_line(kept_version_line, shown_file_name(path).c_str(),
                           shown_file_name(kept_as).c_str());
    });
    const Fault user_file = check_user_file(file_system, settings.userFilePath.c_str());
    if (user_file != Fault::none) {
        print_user_file_fault(area, user_file);
        return 1;
    }
    if (!settings.aliasFilePath.empty() && !load_alias_file(area, console, settings.aliasFilePath))
        return 1;
    if (!lock_message_area(area))
        return 1;
    try {
        const bool completed = scan_messages(area);
        area.end_pass();
        if (area.lock_taken_away()) {
            // Seen at the last swaps: nothing is left to do under a lock.
            area.yield_area();
            area.say(lock_taken_away_line);
        }
        return completed ? 0 : 1;
    } catch (const std::bad_alloc&) {
        // Finishing the group would need memory for its checks and its
        // lines; dropped, each of its messages stays as it was, whole, for
        // the next run.
        area.drop_rewrites();
        try {
            // What a failed allocation left behind in the middle of making
            // a temporary file goes too.
            area.remove_stale_temporaries();
        } catch (const std::bad_alloc&) {
        }
        throw;
    }
}

// Memory kept aside from the start for the way out when memory runs out:
// the exception that says so needs some, and so do the lines and the
// removals after it. The first allocation that fails gives it back.
constexpr std::size_t reserve_size = std::size_t{64} * 1024;
void* reserve = nullptr;

void give_back_reserve()
{
    std::free(reserve);
    reserve = nullptr;
    std::set_new_handler(nullptr);
    throw std::bad_alloc();
}

}  // namespace

int run_daemon(int argc, const char* const argv[], FileSystem& file_system, Console& console)
{
    // Asking for the usage text or the version changes nothing: no file is
    // opened, nothing is checked, no message is routed. A sysop may ask in
    // the mail area itself.
    switch (command_line_request(argc, argv)) {
    case Request::usage:
        print_usage();
        return 0;
    case Request::version:
        std::printf(version_line, daemon_version);
        return 0;
    case Request::pass:
        break;
    }
    // Taken with malloc: even a failed `new (std::nothrow)` throws inside,
    // and a throw without memory ends the process.
    reserve = std::malloc(reserve_size);
    if (!reserve) {
        console.print(memory_line);
        return 1;
    }
    std::set_new_handler(give_back_reserve);
    int status = 1;
    try {
        status = run_pass(argc, argv, file_system, console);
    } catch (const std::bad_alloc&) {
        // The area has gone, and with it the lock and every file it held.
        console.print(memory_line);
    }
    std::set_new_handler(nullptr);
    std::free(reserve);
    reserve = nullptr;
    return status;
}

int run_daemon(int argc, const char* const argv[])
{
    return run_daemon(argc, argv, system_file_system(), standard_output());
}
