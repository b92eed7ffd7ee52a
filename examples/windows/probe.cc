// fidomail-probe: what a sysop can try on a real Windows volume that wine
// can't show, the one-step replace of NTFS above all. Run in an empty
// scratch folder on the volume to try, beside nothing of the BBS's, with
// daemon.exe in the probe's own folder:
//
//   fidomail-probe [PASSES]
//
// It makes 1.MSG, addressed to nobody the empty user file NONE.BBS knows,
// and runs the daemon on it PASSES times for each of three other programs
// (default 200): one that removes 1.MSG, one that moves it to 1.SAV and one
// that writes a mark into its header, each at a moment from 0 to 6 ms after
// the daemon's temporary file appeared, trying again at once while Windows
// refuses, as a program that insists does. A removed message must stay
// removed, a moved one must have no returned copy beside it, and a mark
// must stay in the message. It prints what each made and how many were
// undone, and ends with exit status 0 when none was, 1 when one was, 2 when
// it could not run.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <windows.h>

namespace {

constexpr char mark[] = "PROBEMRK";

// Writes the file `name`, dated an hour back: the daemon trusts a user
// file only once it has stood still for a while.
bool put(const wchar_t* name, const std::string& bytes)
{
    const HANDLE file = ::CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool done =
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)
        && written == bytes.size();
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER time{};
    time.LowPart = now.dwLowDateTime;
    time.HighPart = now.dwHighDateTime;
    time.QuadPart -= 36000000000ull;  // an hour, in 100 ns
    const FILETIME before{time.LowPart, time.HighPart};
    const bool dated = ::SetFileTime(file, nullptr, nullptr, &before) != 0;
    return ::CloseHandle(file) && done && dated;
}

std::string header_of(const wchar_t* name)
{
    const HANDLE file = ::CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string bytes(190, '\0');
    DWORD got = 0;
    ::ReadFile(file, bytes.data(), 190, &got, nullptr);
    ::CloseHandle(file);
    bytes.resize(got);
    return bytes;
}

bool exists(const wchar_t* name)
{
    return ::GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
}

// A message from Ann Other to Nobody, in the stored-message format.
std::string message()
{
    std::string bytes(190, '\0');
    bytes.replace(0, 9, "Ann Other");
    bytes.replace(36, 6, "Nobody");
    bytes.replace(72, 5, "Hello");
    bytes.replace(144, 19, "22 Dec 26  10:00:00");
    return bytes + "A message for the probe.\r\n";
}

bool act(int kind)
{
    switch (kind) {
    case 0:
        return ::DeleteFileW(L"1.MSG") != 0;
    case 1:
        return ::MoveFileExW(L"1.MSG", L"1.SAV", 0) != 0;
    default: {
        const HANDLE file = ::CreateFileW(L"1.MSG", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        OVERLAPPED at{};
        at.Offset = 176;
        DWORD written = 0;
        const bool done = ::WriteFile(file, mark, 8, &written, &at) && written == 8;
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        ::SetLastError(error);
        return done;
    }
    }
}

bool rewrite_under_way()
{
    WIN32_FIND_DATAW entry;
    const HANDLE search = ::FindFirstFileW(L".rewrite-*", &entry);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    ::FindClose(search);
    return true;
}

// Runs the daemon on the scratch folder, and waits for it: its exit status,
// or -1 when it could not be started.
int run_daemon(const std::wstring& daemon)
{
    std::wstring line = L"\"" + daemon + L"\" -uNONE.BBS -a";
    // Its lines (the return, and the failure where the other program came
    // first) go to NUL: what counts is what became of the message.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE nul =
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = nul;
    startup.hStdError = nul;
    PROCESS_INFORMATION process{};
    const bool started = ::CreateProcessW(daemon.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                          nullptr, nullptr, &startup, &process);
    ::CloseHandle(nul);
    if (!started)
        return -1;
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

}  // namespace

int main(int argc, char* argv[])
{
    const int passes = argc > 1 ? std::atoi(argv[1]) : 200;
    wchar_t own[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring daemon(own, length);
    daemon = daemon.substr(0, daemon.find_last_of(L'\\') + 1) + L"daemon.exe";
    WIN32_FIND_DATAW entry;
    const HANDLE search = ::FindFirstFileW(L"*", &entry);
    bool empty = true;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            empty = empty && (name == L"." || name == L"..");
        } while (::FindNextFileW(search, &entry));
        ::FindClose(search);
    }
    if (passes <= 0 || !empty || !exists(daemon.c_str())) {
        std::fputs("usage: fidomail-probe [PASSES], in an empty folder, with daemon.exe beside "
                   "the probe\n",
                   stderr);
        return 2;
    }
    const char* const kinds[] = {"remove", "move", "mark"};
    int made[3] = {};
    int undone[3] = {};
    for (int pass = 0; pass < 3 * passes; ++pass) {
        const int kind = pass % 3;
        const double delay_ms = pass / 3 % 25 * 0.25;
        if ((pass == 0 && !put(L"NONE.BBS", "")) || !put(L"1.MSG", message())) {
            std::fputs("fidomail-probe: cannot write into this folder\n", stderr);
            return 2;
        }
        std::atomic<bool> ended = false;
        bool done = false;
        std::thread other([&] {
            while (!rewrite_under_way() && !ended)
                ;
            if (ended)
                return;
            LARGE_INTEGER frequency, start, now;
            ::QueryPerformanceFrequency(&frequency);
            ::QueryPerformanceCounter(&start);
            do
                ::QueryPerformanceCounter(&now);
            while (static_cast<double>(now.QuadPart - start.QuadPart) * 1000
                       / static_cast<double>(frequency.QuadPart)
                   < delay_ms);
            while (!done && !ended) {
                done = act(kind);
                if (!done && ::GetLastError() == ERROR_FILE_NOT_FOUND)
                    break;
            }
        });
        const int status = run_daemon(daemon);
        ended = true;
        other.join();
        if (status != 0) {
            std::fprintf(stderr, "fidomail-probe: the daemon ended with status %d\n", status);
            return 2;
        }
        if (done) {
            ++made[kind];
            const bool there = exists(L"1.MSG");
            const bool kept = kind == 0   ? !there
                              : kind == 1 ? !there && exists(L"1.SAV")
                                          : header_of(L"1.MSG").substr(176, 8) == mark;
            if (!kept) {
                ++undone[kind];
                std::printf("%s %.2f ms after the temporary file appeared: undone\n", kinds[kind],
                            delay_ms);
            }
        }
        ::DeleteFileW(L"1.MSG");
        ::DeleteFileW(L"1.SAV");
    }
    ::DeleteFileW(L"NONE.BBS");
    int all = 0;
    for (int kind = 0; kind < 3; ++kind) {
        std::printf("%s: %d of %d made during the rewrite, %d undone\n", kinds[kind], made[kind],
                    passes, undone[kind]);
        all += undone[kind];
    }
    return all == 0 ? 0 : 1;
}
