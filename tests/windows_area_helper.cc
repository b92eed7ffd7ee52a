// The other programs of the BBS, as the Windows tests run them beside the
// daemon in its message area (the current directory), the messages named
// 1.MSG to COUNT.MSG:
//
//   windows_area_helper tosser EVENT COUNT   new messages under free numbers
//   windows_area_helper fopen EVENT COUNT    reads each with fopen "rb"
//   windows_area_helper sopen EVENT COUNT    reads each with _sopen, _SH_DENYNO
//   windows_area_helper writer EVENT COUNT   marks each header in place
//   windows_area_helper remove EVENT DELAY   removes 1.MSG during a rewrite
//   windows_area_helper move EVENT DELAY     moves 1.MSG to 1.SAV during one
//   windows_area_helper mark EVENT DELAY     marks 1.MSG's header during one
//   windows_area_helper console              prints "console N", N the code
//                                            page of its console, 0 for none
//
// Each prints "ready" once it works, goes on until the named event EVENT is
// set, and then prints what it saw, one "key value" a line. DELAY is in
// microseconds after the daemon's temporary file appeared.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <windows.h>

namespace {

HANDLE stop_event = nullptr;
int count = 0;

bool stopped()
{
    return ::WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0;
}

std::string message_name(int number)
{
    return std::to_string(number) + ".MSG";
}

double now_ms()
{
    static const double ticks_per_ms = [] {
        LARGE_INTEGER frequency;
        ::QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart) / 1000;
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / ticks_per_ms;
}

// A tosser: new messages to the sysop under the first free numbers, each
// made with CREATE_NEW so that it never overwrites one. It goes round the
// numbers 1 to COUNT again and again: a name that a message lost for a
// moment would be taken.
int toss()
{
    std::string created;
    int made = 0;
    while (!stopped()) {
        for (int number = 1; number <= count && !stopped(); ++number) {
            const std::string name = message_name(number);
            const HANDLE file = ::CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE)
                continue;
            std::string message(190, '\0');
            message.replace(0, 6, "Tosser");
            message.replace(36, 5, "Sysop");
            message += "tossed as " + name;
            DWORD written = 0;
            ::WriteFile(file, message.data(), static_cast<DWORD>(message.size()), &written,
                        nullptr);
            ::CloseHandle(file);
            created += " " + std::to_string(number);
            ++made;
        }
    }
    std::printf("created%s\nmade %d\n", created.c_str(), made);
    return 0;
}

struct ReadStats {
    long opens = 0;
    long missing = 0;    // the name led to no file
    long refused = 0;    // opens refused, each tried again until it went
    double longest = 0;  // ms, the longest that one message stayed refused
    long torn = 0;       // read, but not a whole message
};

// A reader of the BBS: reads every message's header, again and again. An
// open that is refused is tried again at once until it goes, and how long
// that took is kept.
template <typename Open, typename Read, typename Close>
int read_all(const Open& open, const Read& read, const Close& close)
{
    ReadStats stats;
    while (!stopped()) {
        for (int number = 1; number <= count && !stopped(); ++number) {
            const std::string name = message_name(number);
            const double first = now_ms();
            bool refused = false;
            for (;;) {
                ++stats.opens;
                int error = 0;
                auto file = open(name.c_str(), error);
                if (file) {
                    char header[200];
                    const std::size_t got = read(file, header, sizeof header);
                    close(file);
                    if (got < 190
                        || (std::string_view(header, 10) != std::string_view("Ann Other\0", 10)
                            && std::string_view(header, 14)
                                   != std::string_view("Mailer Daemon\0", 14)))
                        ++stats.torn;
                    break;
                }
                if (error == ENOENT) {
                    ++stats.missing;
                    break;
                }
                ++stats.refused;
                refused = true;
                if (stopped())
                    break;
            }
            if (refused && now_ms() - first > stats.longest)
                stats.longest = now_ms() - first;
        }
    }
    std::printf("opens %ld\nmissing %ld\nrefused %ld\nlongest %.3f\ntorn %ld\n", stats.opens,
                stats.missing, stats.refused, stats.longest, stats.torn);
    return 0;
}

int read_with_fopen()
{
    return read_all(
        [](const char* name, int& error) {
            std::FILE* file = std::fopen(name, "rb");
            error = file ? 0 : errno;
            return file;
        },
        [](std::FILE* file, char* buffer, std::size_t size) {
            return std::fread(buffer, 1, size, file);
        },
        [](std::FILE* file) { std::fclose(file); });
}

int read_with_sopen()
{
    struct Descriptor {
        int fd = -1;
        explicit operator bool() const { return fd >= 0; }
    };
    return read_all(
        [](const char* name, int& error) {
            const Descriptor file{::_sopen(name, _O_RDONLY | _O_BINARY, _SH_DENYNO)};
            error = file ? 0 : errno;
            return file;
        },
        [](Descriptor file, char* buffer, std::size_t size) {
            const int got = ::_read(file.fd, buffer, static_cast<unsigned>(size));
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        },
        [](Descriptor file) { ::_close(file.fd); });
}

// The BBS marking messages: opens each for reading and writing, sharing
// both, and writes a new number into the 8 bytes at offset 176 that no
// other program reads. Each number is larger than every one before, so the
// last one written to a message is the one it must hold at the end.
int write_all()
{
    std::map<int, std::uint64_t> last;
    std::uint64_t next = 1;
    long writes = 0;
    long refused = 0;
    while (!stopped()) {
        for (int number = 1; number <= count && !stopped(); ++number) {
            const std::string name = message_name(number);
            const HANDLE file = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                ++refused;
                continue;
            }
            char header[190];
            DWORD got = 0;
            const std::uint64_t mark = next++;
            OVERLAPPED at{};
            at.Offset = 176;
            DWORD written = 0;
            const bool marked =
                ::ReadFile(file, header, sizeof header, &got, nullptr) && got == sizeof header
                && ::WriteFile(file, &mark, sizeof mark, &written, &at) && written == sizeof mark;
            if (::CloseHandle(file) && marked) {
                last[number] = mark;
                ++writes;
            }
        }
    }
    std::printf("writes %ld\nrefused %ld\n", writes, refused);
    for (const auto& [number, mark] : last)
        std::printf("last %d %llu\n", number, static_cast<unsigned long long>(mark));
    return 0;
}

// The mark that `mark` writes into 1.MSG's header, at offset 176.
constexpr char race_mark[] = "RACEMARK";

// Marks 1.MSG as the BBS does: opens it for reading and writing, sharing
// both, and writes race_mark at offset 176. False, with GetLastError set,
// when the open or the write failed.
bool mark_once()
{
    const HANDLE file =
        ::CreateFileW(L"1.MSG", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    OVERLAPPED at{};
    at.Offset = 176;
    DWORD written = 0;
    const bool done = ::WriteFile(file, race_mark, 8, &written, &at) && written == 8;
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(error);
    return done;
}

// A program that removes, moves or marks a message while the daemon
// rewrites it: once a temporary file of the daemon's appears, it waits
// `delay_us` and then removes 1.MSG (or moves it to 1.SAV, or marks it),
// trying again at once while the system refuses, as a program that insists
// would, until it is done or the event is set. It prints "done 1" when its
// remove, move or mark was made.
template <typename Act> int act_during_rewrite(const Act& act)
{
    const long delay_us = count;
    bool seen = false;
    while (!seen && !stopped()) {
        WIN32_FIND_DATAW entry;
        const HANDLE search = ::FindFirstFileW(L".rewrite-*", &entry);
        if (search != INVALID_HANDLE_VALUE) {
            ::FindClose(search);
            seen = true;
        }
    }
    const double start = now_ms();
    while (seen && now_ms() - start < static_cast<double>(delay_us) / 1000)
        ;
    bool done = false;
    while (seen && !done && !stopped()) {
        done = act();
        if (!done && ::GetLastError() == ERROR_FILE_NOT_FOUND)
            break;
    }
    while (!stopped())
        ::Sleep(1);
    std::printf("seen %d\ndone %d\n", seen ? 1 : 0, done ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc == 2 && std::string_view(argv[1]) == "console") {
        std::printf("console %u\n", ::GetConsoleOutputCP());
        return 0;
    }
    if (argc != 4) {
        std::fputs("usage: windows_area_helper tosser|fopen|sopen|writer EVENT COUNT\n"
                   "       windows_area_helper remove|move|mark EVENT DELAY\n"
                   "       windows_area_helper console\n",
                   stderr);
        return 2;
    }
    const std::string mode = argv[1];
    stop_event = ::OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
    char* end = nullptr;
    count = static_cast<int>(std::strtol(argv[3], &end, 10));
    if (*end != '\0')
        count = 0;
    if (!stop_event || count < 0
        || (count == 0 && mode != "remove" && mode != "move" && mode != "mark")) {
        std::fputs("windows_area_helper: no such event, or no messages\n", stderr);
        return 2;
    }
    std::puts("ready");
    std::fflush(stdout);
    int status = 2;
    if (mode == "tosser")
        status = toss();
    else if (mode == "fopen")
        status = read_with_fopen();
    else if (mode == "sopen")
        status = read_with_sopen();
    else if (mode == "writer")
        status = write_all();
    else if (mode == "remove")
        status = act_during_rewrite([] { return ::DeleteFileW(L"1.MSG") != 0; });
    else if (mode == "move")
        status = act_during_rewrite([] { return ::MoveFileExW(L"1.MSG", L"1.SAV", 0) != 0; });
    else if (mode == "mark")
        status = act_during_rewrite(mark_once);
    std::fflush(stdout);
    return status;
}
