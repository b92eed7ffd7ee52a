// The helpers that need Windows: temporary directories, programs run with
// CreateProcess and pipes, files held and locked the way other programs of
// the BBS hold them.
#include "support.h"
#include "windows_support.h"

#include <ctime>
#include <map>
#include <stdexcept>
#include <thread>

#include <windows.h>

const bool windows_platform = true;
const char* const default_user_file = "\\fido\\USER.BBS";
const char* const default_alias_file = "\\fido\\ALIASES.BBS";
const char* const null_device = "NUL";
// Not a file name: run_program gives the program a standard output that
// refuses every write.
const char* const full_device = "<unwritable>";

namespace {

std::wstring widen(const std::string& text)
{
    if (text.empty())
        return {};
    const int length =
        ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    return wide;
}

std::string narrow(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int length = ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                          length, nullptr, nullptr);
    return bytes;
}

std::wstring full_path(const std::wstring& path)
{
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (size == 0 || length == 0 || length >= size)
        throw std::runtime_error("no full path for " + narrow(path));
    full.resize(length);
    return full;
}

// `path` in the \\?\ form, which has no length limit.
std::wstring long_form(const std::wstring& path)
{
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path;
    return L"\\\\?\\" + full_path(path);
}

// Removes `directory` and everything in it, read-only files too.
void remove_tree(const std::wstring& directory)
{
    WIN32_FIND_DATAW entry;
    const HANDLE search = ::FindFirstFileW((directory + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = directory + L"\\" + name;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                && !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                remove_tree(path);
            } else {
                ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (!::DeleteFileW(path.c_str()))
                    ::RemoveDirectoryW(path.c_str());  // a link to a directory
            }
        } while (::FindNextFileW(search, &entry));
        ::FindClose(search);
    }
    ::SetFileAttributesW(directory.c_str(), FILE_ATTRIBUTE_DIRECTORY);
    ::RemoveDirectoryW(directory.c_str());
}

// One argument as the C runtime of the program splits its command line:
// quoted, with the backslashes before a quote doubled.
std::wstring quoted(const std::wstring& argument)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        out += c;
        backslashes = 0;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// An argument in UTF-8 where it is that (a test's name that no code page
// holds), else in the ANSI code page.
std::wstring widen_argument(const std::string& text)
{
    const int size = static_cast<int>(text.size());
    const int length =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0)
        return widen(text);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
    return wide;
}

std::wstring args_line(const std::string& program, const std::vector<std::string>& args)
{
    std::wstring line = quoted(widen(program));
    for (const std::string& arg : args)
        line += L" " + quoted(widen_argument(arg));
    return line;
}

HANDLE inheritable_file(const wchar_t* name, DWORD access, DWORD creation)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE file =
        ::CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      &inherit, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + narrow(name) + " for a program");
    return file;
}

// A pipe whose write end the program inherits.
void make_pipe(HANDLE& read_end, HANDLE& write_end)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
}

void drain(HANDLE pipe, std::string& sink)
{
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0)
        sink.append(chunk, got);
}

// The program's path in full, taken once while the current directory is
// still the one the tests started in (wine maps a Unix path to drive Z:).
std::wstring program_path(const std::string& program)
{
    return full_path(widen(program));
}

// A start that failed for a moment: wine's start of a process under load,
// or memory, handles or the page file short for a moment.
bool start_briefly_failed(DWORD error)
{
    return error == ERROR_INTERNAL_ERROR || error == ERROR_NOT_ENOUGH_MEMORY
           || error == ERROR_OUTOFMEMORY || error == ERROR_NO_SYSTEM_RESOURCES
           || error == ERROR_COMMITMENT_LIMIT;
}

constexpr int start_attempts = 10;

// Starts the program at `path` with the command line `line` in `directory`,
// with these standard handles, which it inherits and which are closed here.
bool start_program(const std::wstring& path, std::wstring line, const std::string& directory,
                   HANDLE in, HANDLE out, HANDLE err, PROCESS_INFORMATION& process,
                   DWORD creation_flags = 0)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    const std::wstring wide_directory = widen(directory);
    // Under load wine fails a start now and then with ERROR_INTERNAL_ERROR
    // (the new process died before it ran anything of the program: 3 of
    // 2,880 starts with twelve test programs starting at once), and any
    // system can lack memory or handles for a moment. A start is tried again
    // after a pause for those only; no program ran, so none runs twice.
    BOOL started = FALSE;
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 1; attempt <= start_attempts; ++attempt) {
        started =
            ::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, creation_flags,
                             nullptr, wide_directory.c_str(), &startup, &process);
        error = ::GetLastError();
        if (started || !start_briefly_failed(error))
            break;
        ::Sleep(static_cast<DWORD>(20 * attempt));
    }
    ::CloseHandle(in);
    ::CloseHandle(out);
    ::CloseHandle(err);
    ::SetLastError(error);
    return started != 0;
}

// Why a program could not be started, for the test's message.
std::string start_failure(const std::string& program)
{
    return "cannot start " + program + " (error " + std::to_string(::GetLastError()) + ")";
}

}  // namespace

TempDir::TempDir()
{
    wchar_t base[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH)
        throw std::runtime_error("GetTempPath failed");
    static unsigned counter = static_cast<unsigned>(std::time(nullptr));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring path = std::wstring(base) + L"fidomail-"
                                  + std::to_wstring(::GetCurrentProcessId()) + L"-"
                                  + std::to_wstring(++counter);
        if (::CreateDirectoryW(path.c_str(), nullptr)) {
            path_ = narrow(path);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir()
{
    remove_tree(long_form(widen(path_)));
}

std::string TempDir::operator/(std::string_view name) const
{
    return path_ + "\\" + std::string(name);
}

std::filesystem::path file_system_path(const std::string& path)
{
    const std::wstring wide = widen(path);
    return wide.size() < MAX_PATH - 12 ? wide : long_form(wide);
}

std::string console_lines(std::string_view text)
{
    std::string lines;
    for (const char c : text) {
        if (c == '\n')
            lines += '\r';
        lines += c;
    }
    return lines;
}

std::string find_strace()
{
    return "";
}

bool make_fifo(const std::string&)
{
    return false;  // Windows has no fifos in its file systems
}

// The identity of the file that `path` leads to, links followed or not.
static bool file_identity(const std::wstring& path, bool follow, std::uint64_t& identity)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = ::GetFileInformationByHandle(file, &info);
    ::CloseHandle(file);
    identity = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return known;
}

bool make_symbolic_link(const std::string& target, const std::string& path)
{
    // Windows makes them for an administrator or in developer mode. Wine
    // makes something under the name that neither shows as a reparse point
    // nor leads to the target, so only a link that behaves as one counts.
    const std::wstring link = widen(path);
    if (!::CreateSymbolicLinkW(link.c_str(), widen(target).c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return false;
    const std::wstring directory = link.substr(0, link.find_last_of(L"\\/") + 1);
    std::uint64_t through = 0, itself = 0, target_identity = 0;
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    const bool behaves = attributes != INVALID_FILE_ATTRIBUTES
                         && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                         && file_identity(link, false, itself)
                         && (!file_identity(directory + widen(target), true, target_identity)
                             || (file_identity(link, true, through) && through == target_identity
                                 && itself != target_identity));
    if (!behaves) {
        ::DeleteFileW(link.c_str());
        ::RemoveDirectoryW(link.c_str());
    }
    return behaves;
}

bool give_to_nobody(const std::string&)
{
    return false;
}

bool limit_file_size(std::size_t)
{
    return false;
}

unsigned mode_of(const std::string& path)
{
    const DWORD attributes = ::GetFileAttributesW(file_system_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        throw std::runtime_error("no attributes for " + path);
    return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
}

// chmod on Windows sets the read-only attribute when the owner's write bit
// is missing, and the C runtime shows every file as readable by all.
unsigned shown_mode(unsigned mode)
{
    return (mode & 0200) ? 0666 : 0444;
}

// A user file that another program has locked whole: it opens, but every
// read of it fails with a lock violation. Wine keeps no lock against reads,
// so there it is an ordinary file: available() tells.
UnreadableFile::UnreadableFile(const TempDir& dir)
    : path_(dir / "LOCKED.BBS")
{
    write_file(path_, user_file({"Sysop", "Joe Random"}));
    const HANDLE file = ::CreateFileW(widen(path_).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED whole{};
    if (file == INVALID_HANDLE_VALUE
        || !::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                         MAXDWORD, &whole))
        throw std::runtime_error("cannot lock " + path_);
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

UnreadableFile::~UnreadableFile()
{
    // The handle is kept as a number, so that support.h needs no <windows.h>.
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);  // NOLINT(performance-no-int-to-ptr)
    OVERLAPPED whole{};
    ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    ::CloseHandle(file);
}

bool UnreadableFile::available() const
{
    const HANDLE other = ::CreateFileW(widen(path_).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE)
        return false;
    char first;
    DWORD got = 0;
    const bool refused = !::ReadFile(other, &first, 1, &got, nullptr);
    ::CloseHandle(other);
    return refused;
}

bool running_as_root()
{
    return false;  // no user to drop to under wine
}

int in_child(const std::function<int()>& work, bool as_nobody)
{
    if (as_nobody)
        throw std::runtime_error("Windows has no user \"nobody\" to run as");
    return work();
}

std::optional<unsigned> user_named(const std::string&)
{
    return std::nullopt;
}

std::optional<unsigned> group_named(const std::string&)
{
    return std::nullopt;
}

RunResult run_program(
    const std::string& program, const std::vector<std::string>& args, const std::string& directory,
    RunOptions options)  // NOLINT(performance-unnecessary-value-param): as declared
{
    if (options.as_nobody || options.as_user || options.memory_limit != 0)
        throw std::runtime_error("running as another user or with a memory limit is POSIX only");
    static std::map<std::string, std::wstring> full_paths;
    const auto known = full_paths.try_emplace(program, std::wstring());
    if (known.second)
        known.first->second = program_path(program);
    const std::wstring& path = known.first->second;

    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    make_pipe(err_read, err_write);
    if (options.output_file.empty()) {
        make_pipe(out_read, out_write);
    } else if (options.output_file == full_device) {
        out_write = inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING);
    } else {
        out_write =
            inheritable_file(widen(options.output_file).c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    }
    PROCESS_INFORMATION process{};
    const bool started = start_program(path, args_line(program, args), directory,
                                       inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING),
                                       out_write, err_write, process);
    if (!started) {
        const std::string failure = start_failure(program);
        if (out_read)
            ::CloseHandle(out_read);
        ::CloseHandle(err_read);
        throw std::runtime_error(failure);
    }

    // Both pipes are read together, so a program that fills one doesn't stall.
    RunResult result;
    std::thread errors([&] { drain(err_read, result.err); });
    if (out_read)
        drain(out_read, result.out);
    errors.join();
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    result.status = static_cast<int>(status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    if (out_read)
        ::CloseHandle(out_read);
    ::CloseHandle(err_read);
    return result;
}

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args,
                               const std::string& directory)
{
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    make_pipe(out_read, out_write);
    PROCESS_INFORMATION process{};
    const bool started =
        start_program(program_path(program), args_line(program, args), directory,
                      inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING), out_write,
                      inheritable_file(L"NUL", GENERIC_WRITE, OPEN_EXISTING), process);
    if (!started) {
        const std::string failure = start_failure(program);
        ::CloseHandle(out_read);
        throw std::runtime_error(failure);
    }
    ::CloseHandle(process.hThread);
    process_ = reinterpret_cast<std::intptr_t>(process.hProcess);
    output_ = reinterpret_cast<std::intptr_t>(out_read);
}

RunningProgram::~RunningProgram()
{
    // The handles are kept as numbers, so that windows_support.h needs no
    // <windows.h>.
    const auto process = reinterpret_cast<HANDLE>(process_);  // NOLINT(performance-no-int-to-ptr)
    if (!finished_) {
        ::TerminateProcess(process, 255);
        ::WaitForSingleObject(process, INFINITE);
    }
    ::CloseHandle(process);
    ::CloseHandle(reinterpret_cast<HANDLE>(output_));  // NOLINT(performance-no-int-to-ptr)
}

std::string RunningProgram::next_line()
{
    const auto output = reinterpret_cast<HANDLE>(output_);  // NOLINT(performance-no-int-to-ptr)
    for (;;) {
        const std::size_t end = unread_.find('\n');
        if (end != std::string::npos) {
            std::string line = unread_.substr(0, end);
            unread_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        char chunk[4096];
        DWORD got = 0;
        if (!::ReadFile(output, chunk, sizeof chunk, &got, nullptr) || got == 0)
            return {};
        unread_.append(chunk, got);
    }
}

RunResult RunningProgram::finish()
{
    const auto process = reinterpret_cast<HANDLE>(process_);  // NOLINT(performance-no-int-to-ptr)
    RunResult result;
    result.out = std::move(unread_);
    unread_.clear();
    drain(reinterpret_cast<HANDLE>(output_), result.out);  // NOLINT(performance-no-int-to-ptr)
    ::WaitForSingleObject(process, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process, &status);
    result.status = static_cast<int>(status);
    finished_ = true;
    return result;
}

StopSignal::StopSignal()
    : name_("fidomail-stop-" + std::to_string(::GetCurrentProcessId()) + "-"
            + std::to_string(::GetTickCount64()))
{
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, widen(name_).c_str());
    if (!event)
        throw std::runtime_error("cannot make the event " + name_);
    event_ = reinterpret_cast<std::intptr_t>(event);
}

StopSignal::~StopSignal()
{
    ::CloseHandle(reinterpret_cast<HANDLE>(event_));  // NOLINT(performance-no-int-to-ptr)
}

void StopSignal::raise()
{
    ::SetEvent(reinterpret_cast<HANDLE>(event_));  // NOLINT(performance-no-int-to-ptr)
}

RunResult run_with_console(const std::string& program, const std::vector<std::string>& args,
                           const std::string& directory, const std::string& output_file)
{
    PROCESS_INFORMATION process{};
    const bool started = start_program(
        program_path(program), args_line(program, args), directory,
        inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING),
        inheritable_file(widen(output_file).c_str(), GENERIC_WRITE, CREATE_ALWAYS),
        // A console of its own without a window, as a task that runs hidden
        // gets; wine makes it without a display.
        inheritable_file(L"NUL", GENERIC_WRITE, OPEN_EXISTING), process, CREATE_NO_WINDOW);
    if (!started)
        throw std::runtime_error(start_failure(program));
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    RunResult result;
    result.status = static_cast<int>(status);
    result.out = read_file(output_file);
    return result;
}
