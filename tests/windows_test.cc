// What only Windows has: the read-only attribute, 8.3 short names, device
// names, sharing modes and paths longer than MAX_PATH. The programs run as
// an operator runs them, beside another program that holds a message the
// way the BBS, the mailer or the tosser would.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_system-win.h"
#include "file_system.h"
#include "message_area.h"
#include "message_file.h"
#include "routing.h"
#include "support.h"
#include "windows_support.h"

#include <windows.h>

#include <sddl.h>

namespace {

const std::vector<std::string> users = {"Sysop", "Joe Random", "Ann Other"};
const std::vector<std::string> no_alias_file = {"-uUSER.BBS", "-a"};

std::wstring wide(const std::string& text)
{
    return std::filesystem::path(file_system_path(text)).wstring();
}

DWORD attributes_of(const std::string& path)
{
    return ::GetFileAttributesW(wide(path).c_str());
}

std::string returned_line(const std::string& addressee)
{
    return console_lines("-mail to \"" + addressee + "\" returned to sender\n");
}

// Another program's handle on a file, opened with the given access and
// sharing mode, closed when the object goes.
class OtherProgram {
public:
    OtherProgram(const std::string& path, DWORD access, DWORD share)
        : file_(::CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~OtherProgram()
    {
        if (opened())
            ::CloseHandle(file_);
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    bool opened() const { return file_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE file_;
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD sharing_violation = ERROR_SHARING_VIOLATION;

class WindowsArea : public testing::Test {
protected:
    void SetUp() override { put("USER.BBS", user_file(users)); }

    void put(const std::string& name, const std::string& bytes) { write_file(dir / name, bytes); }
    std::string get(const std::string& name) const { return read_file(dir / name); }

    RunResult run(const std::vector<std::string>& args = no_alias_file)
    {
        return run_program(DAEMON_PATH, args, dir.path());
    }

    TempDir dir;
};

TEST_F(WindowsArea, TheReadOnlyAttributeMakesAMessageReadOnly)
{
    const std::string original = message_file({.to = "Nobody"});
    put("1.MSG", original);
    ASSERT_TRUE(::SetFileAttributesW(wide(dir / "1.MSG").c_str(), FILE_ATTRIBUTE_READONLY));
    const RunResult result = run();
    EXPECT_EQ(result.out,
              returned_line("Nobody") + console_lines("Cannot reopen 1.MSG for write!\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("1.MSG"), original);
    EXPECT_TRUE(attributes_of(dir / "1.MSG") & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(directory_names(dir.path()), (std::vector<std::string>{"1.MSG", "USER.BBS"}));

    // A read-only user file is read as any other.
    ASSERT_TRUE(::SetFileAttributesW(wide(dir / "USER.BBS").c_str(), FILE_ATTRIBUTE_READONLY));
    put("2.MSG", message_file({.to = "Joe Random"}));
    ASSERT_TRUE(::SetFileAttributesW(wide(dir / "1.MSG").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(run().out, returned_line("Nobody"));
    EXPECT_EQ(get("2.MSG"), message_file({.to = "Joe Random"}));
}

TEST_F(WindowsArea, ARewriteKeepsTheAttributesOfTheMessage)
{
    put("1.MSG", message_file({.to = "Nobody"}));
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_TRUE(::SetFileAttributesW(wide(dir / "1.MSG").c_str(), kept));
    EXPECT_EQ(run().out, returned_line("Nobody"));
    EXPECT_EQ(get("1.MSG").substr(0, 14), std::string("Mailer Daemon\0", 14));
    EXPECT_EQ(attributes_of(dir / "1.MSG") & (kept | FILE_ATTRIBUTE_READONLY), kept);
}

// The pattern "*.MSG" also matches these names through their 8.3 short
// names (X.MSGX is X~1.MSG, say): only the long name counts.
TEST_F(WindowsArea, MessageFilesAreJudgedByTheirLongNames)
{
    const std::string bait = message_file({.to = "Bait"});
    const char* const passed_over[] = {"X.MSGX", "LONG NAME.MSG2", "A.MSG.TXT", ".HIDDEN.MSG",
                                       "NOTES.MS"};
    for (const char* name : passed_over)
        put(name, bait);
    const std::string taken = message_file({.to = "Long Name"});
    put("A long message name.msg", taken);
    const RunResult result = run();
    EXPECT_EQ(result.out, returned_line("Long Name"));
    EXPECT_EQ(result.status, 0);
    for (const char* name : passed_over)
        EXPECT_EQ(get(name), bait) << name;
    EXPECT_NE(get("A long message name.msg"), taken);
}

TEST_F(WindowsArea, ADeviceNameIsNoFile)
{
    const std::string original = message_file({.to = "Nobody"});
    put("1.MSG", original);
    // A reserved name stands for its device in every directory, with any
    // extension too.
    for (const std::string device : {"NUL", "CON", "nul.bbs", "CON.MSG"}) {
        SCOPED_TRACE(device);
        const std::string not_found = console_lines("Error: " + device + " not found\n");
        RunResult result = run({"-u" + device, "-a"});
        EXPECT_EQ(result.out, not_found);
        EXPECT_EQ(result.status, 1);
        result = run({"-uUSER.BBS", "-a" + device});
        EXPECT_EQ(result.out, not_found);
        EXPECT_EQ(result.status, 1);
        result = run_program(HDRDUMP_PATH, {device}, dir.path());
        EXPECT_EQ(result.out, not_found);
        EXPECT_EQ(result.status, 1);
        EXPECT_FALSE(read_message(device.c_str()));
    }
    EXPECT_EQ(get("1.MSG"), original);
}

TEST_F(WindowsArea, AMessageHeldOpenWithoutDeleteSharingIsLeftAsItIs)
{
    const std::string original = message_file({.to = "Nobody"});
    put("1.MSG", original);
    {
        // A reader that lets others read but not move the file.
        const OtherProgram reader(dir / "1.MSG", GENERIC_READ, FILE_SHARE_READ);
        ASSERT_TRUE(reader.opened());
        const RunResult result = run();
        EXPECT_EQ(result.out,
                  returned_line("Nobody") + console_lines("Cannot reopen 1.MSG for write!\n"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(get("1.MSG"), original);
        EXPECT_EQ(directory_names(dir.path()), (std::vector<std::string>{"1.MSG", "USER.BBS"}));
        ASSERT_TRUE(read_message((dir / "1.MSG").c_str()));
        EXPECT_FALSE(rewrite_message((dir / "1.MSG").c_str()));
    }
    // Let go of, the message is returned on the next run.
    EXPECT_EQ(run().out, returned_line("Nobody"));
    EXPECT_NE(get("1.MSG"), original);
}

TEST_F(WindowsArea, AMessageBeingWrittenIsLeftForTheNextRun)
{
    const std::string original = message_file({.to = "Nobody"});
    put("1.MSG", original);
    const struct {
        const char* what;
        DWORD access;
        DWORD share;
    } holders[] = {
        {"a writer that shares everything", GENERIC_READ | GENERIC_WRITE, share_all},
        {"a writer that shares nothing", GENERIC_WRITE, 0},
        {"a program that denies every other", GENERIC_READ, 0},
    };
    for (const auto& h : holders) {
        SCOPED_TRACE(h.what);
        {
            const OtherProgram holder(dir / "1.MSG", h.access, h.share);
            ASSERT_TRUE(holder.opened());
            const RunResult result = run();
            EXPECT_EQ(result.out, console_lines("Warning: 1.MSG is being written by another "
                                                "program, left alone\n"));
            EXPECT_EQ(result.status, 0);
        }
        EXPECT_EQ(get("1.MSG"), original);
    }
    // hdrdump can't open a file that another program holds for itself.
    const OtherProgram exclusive(dir / "1.MSG", GENERIC_READ, 0);
    const RunResult result = run_program(HDRDUMP_PATH, {"1.MSG"}, dir.path());
    EXPECT_EQ(result.out, console_lines("Error: 1.MSG not found\n"));
    EXPECT_EQ(result.status, 1);
}

TEST_F(WindowsArea, AHeldMessageKeepsWritersOutUntilItIsReleased)
{
    const std::string path = dir / "1.MSG";
    put("1.MSG", message_file({.to = "Nobody"}));
    CapturedConsole console;
    MessageArea area(system_file_system(), console);
    ASSERT_EQ(read_and_hold_message(area, path.c_str()), MessageRead::read);
    {
        const OtherProgram writer(path, GENERIC_WRITE, share_all);
        EXPECT_FALSE(writer.opened());
        EXPECT_EQ(::GetLastError(), sharing_violation);
        const OtherProgram reader(path, GENERIC_READ, share_all);
        EXPECT_TRUE(reader.opened());
    }
    area.release();
    const OtherProgram writer(path, GENERIC_WRITE, share_all);
    EXPECT_TRUE(writer.opened());
}

// The daemon's rewrite of the message it holds, as a pass makes it: true
// when it was stored, false when its failure line was printed instead.
bool rewrite_held(MessageArea& area, CapturedConsole& console, const std::string& path)
{
    const std::size_t before = console.printed.size();
    queue_rewrite_message(area, path.c_str(), "failed\n");
    area.end_pass();
    return console.printed.substr(before).find("failed") == std::string::npos;
}

// Writers are kept out, but another program may still move or remove the
// held message: the rewrite must then leave whatever stands there alone.
TEST_F(WindowsArea, AMessageReplacedOrRemovedSinceItsReadIsNotRewritten)
{
    const std::string path = dir / "1.MSG";
    const std::string original = message_file({.to = "Nobody", .text = "old"});
    const std::string newcomer = message_file({.to = "Somebody", .text = "the tosser's"});
    CapturedConsole console;

    put("1.MSG", original);
    {
        MessageArea area(system_file_system(), console);
        ASSERT_EQ(read_and_hold_message(area, path.c_str()), MessageRead::read);
        ASSERT_TRUE(::MoveFileExW(wide(path).c_str(), wide(dir / "OLD.SAV").c_str(), 0));
        put("1.MSG", newcomer);
        std::memcpy(message_buffer.text, "new", 4);
        EXPECT_FALSE(rewrite_held(area, console, path));
    }
    EXPECT_EQ(get("1.MSG"), newcomer);
    EXPECT_EQ(get("OLD.SAV"), original);
    EXPECT_EQ(directory_names(dir.path()),
              (std::vector<std::string>{"1.MSG", "OLD.SAV", "USER.BBS"}));

    // Untouched, the held message is rewritten, and the hold ends.
    put("1.MSG", original);
    {
        MessageArea area(system_file_system(), console);
        ASSERT_EQ(read_and_hold_message(area, path.c_str()), MessageRead::read);
        std::memcpy(message_buffer.text, "new", 4);
        EXPECT_TRUE(rewrite_held(area, console, path));
        EXPECT_EQ(get("1.MSG"), original.substr(0, 190) + "new");
        const OtherProgram writer(path, GENERIC_WRITE, share_all);
        EXPECT_TRUE(writer.opened());
    }
    EXPECT_EQ(directory_names(dir.path()),
              (std::vector<std::string>{"1.MSG", "OLD.SAV", "USER.BBS"}));
}

TEST_F(WindowsArea, AMessageRemovedSinceItsReadIsNotBroughtBack)
{
    const std::string path = dir / "1.MSG";
    put("1.MSG", message_file({.to = "Nobody"}));
    CapturedConsole console;
    MessageArea area(system_file_system(), console);
    ASSERT_EQ(read_and_hold_message(area, path.c_str()), MessageRead::read);
    ASSERT_TRUE(::DeleteFileW(wide(path).c_str()));
    // Windows removes the name when the daemon lets go, or at once (POSIX
    // semantics); until then the name leads to a file marked for deletion,
    // which can't be opened.
    EXPECT_FALSE(rewrite_held(area, console, path));
    area.release();
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"USER.BBS"});
}

// Another program acting at a moment of the replace that the daemon can't
// close to it, made to act there every time: a write once the daemon has let
// go of the message (which the last look must see), a move just before the
// rename (which must leave no returned copy beside the moved message), a
// move before the one-step replace's look at the held message (which must
// refuse before any rename). And a message with a second name, which stays
// a name of the old content, as on every other system.
TEST_F(WindowsArea, AnotherProgramAtTheLastMomentsOfAReplaceKeepsWhatItDid)
{
    const std::string path = dir / "1.MSG";
    const std::string original = message_file({.to = "Nobody", .text = "old"});
    const std::string marked = [&] {
        std::string bytes = original;
        bytes.replace(176, 8, "MARKMARK");
        return bytes;
    }();
    const std::string returned = original.substr(0, 190) + "new";
    const auto mark = [&] {
        const HANDLE file =
            ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED at{};
        at.Offset = 176;
        DWORD written = 0;
        const bool done = file != INVALID_HANDLE_VALUE
                          && ::WriteFile(file, "MARKMARK", 8, &written, &at) && written == 8;
        ::CloseHandle(file);
        return done;
    };
    const auto move = [&] {
        return ::MoveFileExW(wide(path).c_str(), wide(dir / "1.SAV").c_str(), 0) != 0;
    };
    const auto second_name = [&] {
        return ::CreateHardLinkW(wide(dir / "1.LNK").c_str(), wide(path).c_str(), nullptr) != 0;
    };
    const auto nothing = [] { return true; };
    using Names = std::vector<std::string>;
    const struct {
        const char* what;
        ReplaceMoment moment;
        std::function<bool()> act;
        std::function<bool()> before_read;
        bool stored;
        Names names;
        std::string message;  // 1.MSG at the end
        std::string other;    // the other name's, where there is one
        bool classic_way;     // the classic replace was tried
    } cases[] = {
        {"a mark written once the holds end",
         ReplaceMoment::holds_released,
         mark,
         nothing,
         false,
         {"1.MSG", "USER.BBS"},
         marked,
         "",
         true},
        {"a move just before the rename",
         ReplaceMoment::before_rename,
         move,
         nothing,
         false,
         {"1.SAV", "USER.BBS"},
         "",
         original,
         true},
        {"a move before the look at the held message",
         ReplaceMoment::one_step_last_look,
         move,
         nothing,
         false,
         {"1.SAV", "USER.BBS"},
         "",
         original,
         false},
        {"a message with a second name",
         ReplaceMoment::before_rename,
         nothing,
         second_name,
         true,
         {"1.LNK", "1.MSG", "USER.BBS"},
         returned,
         original,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : directory_names(dir.path())) {
            if (name != "USER.BBS") {
                ASSERT_TRUE(::DeleteFileW(wide(dir / name).c_str()));
            }
        }
        put("1.MSG", original);
        ASSERT_TRUE(c.before_read());
        std::vector<ReplaceMoment> moments;
        bool acted = false;
        const std::unique_ptr<FileSystem> file_system =
            file_system_acting_at([&](ReplaceMoment moment) {
                moments.push_back(moment);
                if (moment == c.moment && !acted)
                    acted = c.act();
            });
        CapturedConsole console;
        {
            MessageArea area(*file_system, console);
            ASSERT_EQ(read_and_hold_message(area, path.c_str()), MessageRead::read);
            std::memcpy(message_buffer.text, "new", 4);
            EXPECT_EQ(rewrite_held(area, console, path), c.stored);
        }
        EXPECT_TRUE(acted) << "the other program never got its moment";
        EXPECT_EQ(directory_names(dir.path()), c.names);
        if (!c.message.empty()) {
            EXPECT_EQ(get("1.MSG"), c.message);
        }
        if (!c.other.empty()) {
            EXPECT_EQ(get(c.names[0]), c.other);
        }
        EXPECT_EQ(std::count(moments.begin(), moments.end(), ReplaceMoment::holds_released) > 0,
                  c.classic_way);
    }
}

// The DACL of `path` in the security descriptor language, or "" when
// there is none to be had.
std::string dacl_of(const std::string& path, SECURITY_INFORMATION parts = DACL_SECURITY_INFORMATION)
{
    DWORD needed = 0;
    ::GetFileSecurityW(wide(path).c_str(), parts, nullptr, 0, &needed);
    std::vector<unsigned char> descriptor(needed);
    wchar_t* text = nullptr;
    if (needed == 0
        || !::GetFileSecurityW(wide(path).c_str(), parts, descriptor.data(), needed, &needed)
        || !::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor.data(), SDDL_REVISION_1, parts, &text, nullptr))
        return {};
    std::string sddl = std::filesystem::path(text).string();
    ::LocalFree(text);
    return sddl;
}

// A message returned by a daemon that runs under another account (a
// scheduled task under SYSTEM, say) must stay as writable for the BBS as it
// was: the new file gets the old one's DACL, group and owner, not the
// directory's defaults and the daemon's account. Wine keeps of a DACL what
// the file's Unix permissions can hold, such as everyone's right to write.
TEST_F(WindowsArea, ARewriteKeepsWhoMayDoWhatWithTheMessage)
{
    put("1.MSG", message_file({.to = "Nobody"}));
    put("FRESH.MSG", message_file({.to = "Sysop"}));
    PSECURITY_DESCRIPTOR everyone = nullptr;
    const bool made = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &everyone, nullptr);
    ASSERT_TRUE(made);
    const bool given =
        ::SetFileSecurityW(wide(dir / "1.MSG").c_str(), DACL_SECURITY_INFORMATION, everyone);
    ASSERT_TRUE(given);
    ::LocalFree(everyone);
    const SECURITY_INFORMATION all =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    const std::string before = dacl_of(dir / "1.MSG", all);
    ASSERT_NE(dacl_of(dir / "1.MSG"), dacl_of(dir / "FRESH.MSG"))
        << "the DACL set is no other than a new file's";

    EXPECT_EQ(run().out, returned_line("Nobody"));
    EXPECT_EQ(get("1.MSG").substr(0, 14), std::string("Mailer Daemon\0", 14));
    EXPECT_EQ(dacl_of(dir / "1.MSG", all), before);
}

FILETIME creation_time_of(const std::string& path)
{
    const HANDLE file = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    FILETIME created{};
    ::GetFileTime(file, &created, nullptr, nullptr);
    ::CloseHandle(file);
    return created;
}

bool set_creation_time(const std::string& path, const FILETIME& created)
{
    const HANDLE file = ::CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, share_all, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool set = ::SetFileTime(file, &created, nullptr, nullptr);
    ::CloseHandle(file);
    const FILETIME now = creation_time_of(path);
    return set && now.dwLowDateTime == created.dwLowDateTime
           && now.dwHighDateTime == created.dwHighDateTime;
}

// The BBS dates a message by its file's creation time: a rewrite keeps it.
TEST_F(WindowsArea, ARewriteKeepsTheCreationTimeOfTheMessage)
{
    put("1.MSG", message_file({.to = "Nobody"}));
    const FILETIME in_2001{0xD53E8000, 0x01C07385};
    if (!set_creation_time(dir / "1.MSG", in_2001))
        GTEST_SKIP() << "wine keeps no creation time: it shows the file's time of last write";
    EXPECT_EQ(run().out, returned_line("Nobody"));
    const FILETIME after = creation_time_of(dir / "1.MSG");
    EXPECT_EQ(after.dwLowDateTime, in_2001.dwLowDateTime);
    EXPECT_EQ(after.dwHighDateTime, in_2001.dwHighDateTime);
}

// Names are kept whole whatever the code page: a message whose name the
// ANSI code page lacks is routed (it was passed over when names were
// narrowed to that code page), and its name is shown with '?' for what the
// console's code page lacks (neither 437 nor 1252 has these).
TEST_F(WindowsArea, AMessageWhoseNameTheCodePageLacksIsRouted)
{
    const std::filesystem::path path =
        std::filesystem::path(wide(dir.path())) / L"\u65e5\u672c.MSG";
    const std::string original = message_file({.to = "Nobody"});
    const auto put_it = [&] {
        std::ofstream out(path, std::ios::binary);
        out << original;
    };
    const auto get_it = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    put_it();
    EXPECT_EQ(run().out, returned_line("Nobody"));
    EXPECT_NE(get_it(), original);

    put_it();
    const HANDLE exclusive = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    EXPECT_EQ(run().out,
              console_lines("Warning: ??.MSG is being written by another program, left alone\n"));
    ::CloseHandle(exclusive);
    EXPECT_EQ(get_it(), original);
}

// `path` in full in the \\?\ form, which takes every name as a file's.
std::wstring literal(const std::string& path)
{
    const std::wstring full = wide(path);
    return full.rfind(L"\\\\?\\", 0) == 0 ? full : L"\\\\?\\" + full;
}

bool put_literally(const std::string& path, const std::string& bytes)
{
    const HANDLE file = ::CreateFileW(literal(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool done =
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)
        && written == bytes.size();
    ::CloseHandle(file);
    return done;
}

std::string get_literally(const std::string& path)
{
    const HANDLE file = ::CreateFileW(literal(path).c_str(), GENERIC_READ, share_all, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "(cannot open)";
    std::string bytes(65536, '\0');
    DWORD got = 0;
    ::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    ::CloseHandle(file);
    bytes.resize(got);
    return bytes;
}

// The lines of `out`, sorted: the order of a listing is the directory's.
std::vector<std::string> sorted_lines(const std::string& out)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end + 1 - start));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A message whose name is a device's with an extension (a tosser or an
// upload can make one) is that file, routed like any other. Opened by its
// plain name, it was the device: the serial port opened, or "not found".
TEST_F(WindowsArea, AMessageNamedLikeADeviceIsRoutedLikeAnyOther)
{
    const std::vector<std::string> names = {"COM1.MSG", "AUX.MSG",  "NUL.MSG",   "CON.MSG",
                                            "PRN.MSG",  "LPT1.MSG", "COM1 .MSG", "CONIN$.MSG"};
    std::vector<std::string> expected;
    for (const std::string& name : names) {
        ASSERT_TRUE(put_literally(dir / name, message_file({.to = "Nobody " + name}))) << name;
        expected.push_back(returned_line("Nobody " + name));
    }
    std::sort(expected.begin(), expected.end());
    const RunResult result = run();
    EXPECT_EQ(sorted_lines(result.out), expected);
    EXPECT_EQ(result.status, 0);
    for (const std::string& name : names)
        EXPECT_EQ(get_literally(dir / name).substr(0, 14), std::string("Mailer Daemon\0", 14))
            << name;
}

// An area deeper than MAX_PATH (260 characters) in all: the messages, the
// temporary files and the lock are named in full, in the \\?\ form. A
// relative name there fails on Windows, which limits a relative name to
// MAX_PATH in all (wine doesn't): every rewrite failed, and the pass ran
// without the lock. The directory is set inside the process, as a
// long-path-aware program may (wine can't start a program in it).
TEST_F(WindowsArea, ADeepAreaReturnsItsMailUnderTheLock)
{
    std::string area = dir.path();
    for (char level = 'a'; area.size() < 300; ++level) {
        area += "\\" + std::string(60, level);
        ASSERT_TRUE(make_directory(area));
    }
    write_file(area + "\\USER.BBS", user_file(users));
    write_file(area + "\\.rewrite-STALE1", message_file({.to = "Nobody"}));
    write_file(area + "\\1.MSG", message_file({.to = "Nobody"}));
    wchar_t started_in[MAX_PATH + 1];
    ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH + 1, started_in), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryW(literal(area).c_str()));
    CapturedConsole console;
    const char* const argv[] = {"daemon", "-uUSER.BBS", "-a"};
    const int status = run_daemon(3, argv, system_file_system(), console);
    ASSERT_TRUE(::SetCurrentDirectoryW(started_in));
    EXPECT_EQ(console.printed, "-mail to \"Nobody\" returned to sender\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(area + "\\1.MSG").substr(0, 14), std::string("Mailer Daemon\0", 14));
    // std::filesystem lists the current directory for a \\?\ name.
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    const HANDLE search = ::FindFirstFileW((literal(area) + L"\\*").c_str(), &entry);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(std::filesystem::path(name).string());
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1.MSG", "USER.BBS"}));
}

// The sysop's tool saving the user file holds it sharing nothing (or
// sharing writing only), and no reader gets in meanwhile. That is waited
// for as a save is on Linux: at the start, where it ended the run with
// "Error: USER.BBS not found" and exit status 1, and at a look-up, where it
// made the message's line "not found".
TEST_F(WindowsArea, AUserFileHeldByAnotherProgramIsWaitedFor)
{
    const auto hold_for = [&](DWORD share, DWORD milliseconds, const std::wstring& after) {
        return std::thread([this, share, milliseconds, after] {
            while (!after.empty() && ::GetFileAttributesW(after.c_str()) == INVALID_FILE_ATTRIBUTES)
                ::Sleep(1);
            const HANDLE saver =
                ::CreateFileW(wide(dir / "USER.BBS").c_str(), GENERIC_WRITE, share, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ::Sleep(milliseconds);
            ::CloseHandle(saver);
        });
    };
    put("1.MSG", message_file({.to = "Nobody"}));
    put("2.MSG", message_file({.to = "Joe Random"}));
    // Held for 3 s from before the start.
    std::thread saver = hold_for(0, 3000, L"");
    ::Sleep(100);
    RunResult result = run();
    saver.join();
    EXPECT_EQ(result.out, returned_line("Nobody"));
    EXPECT_EQ(result.status, 0);

    // Held for 1 s from the moment the pass locks the area, while its first
    // look-up waits for the new user file to settle.
    put("USER.BBS", user_file(users));
    put("1.MSG", message_file({.to = "Somebody"}));
    saver = hold_for(FILE_SHARE_WRITE, 1000, wide(dir / ".fidomail-lock"));
    result = run();
    saver.join();
    EXPECT_EQ(result.out, returned_line("Somebody"));
    EXPECT_EQ(result.status, 0);
}

// A path is opened as it was typed, whatever the code page: under 1252 the
// C runtime gave a fullwidth U as U, and the daemon read USER.BBS, where
// Nobody is no user; a name the code page lacks became ?? and was not found.
TEST_F(WindowsArea, APathGivenOnTheCommandLineIsOpenedAsTyped)
{
    const std::string fullwidth = "\xEF\xBC\xB5SER.BBS";  // U+FF35, then "SER.BBS"
    const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC.BBS";
    for (const std::string& name : {fullwidth, japanese}) {
        SCOPED_TRACE(name);
        const std::filesystem::path path =
            std::filesystem::path(wide(dir.path())) / std::filesystem::u8path(name);
        {
            std::ofstream out(path, std::ios::binary);
            out << user_file({"Sysop", "Nobody"});
        }
        const std::string original = message_file({.to = "Nobody"});
        put("1.MSG", original);
        const RunResult result = run({"-u" + name, "-a"});
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(get("1.MSG"), original);
        put("1.MSG", message_file({.to = "Somebody"}));
        EXPECT_EQ(run({"-u" + name, "-a"}).out, returned_line("Somebody"));
        std::filesystem::remove(path);
    }
    // hdrdump the same: a fullwidth 1 is no 1.
    put("1.MSG", message_file({.to = "Plain One"}));
    {
        std::ofstream out(std::filesystem::path(wide(dir.path())) / L"\uFF11.MSG",
                          std::ios::binary);
        out << message_file({.to = "Fullwidth One"});
    }
    const RunResult result = run_program(HDRDUMP_PATH, {"\xEF\xBC\x91.MSG"}, dir.path());
    EXPECT_NE(result.out.find("To: Fullwidth One\r\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, 0);
}

// Past MAX_PATH (260 characters) the names go on in their \\?\ form.
TEST_F(WindowsArea, PathsLongerThanMaxPathWork)
{
    std::string area = dir.path();
    for (int level = 0; level < 3; ++level) {
        area += "\\" + std::string(90, static_cast<char>('a' + level));
        ASSERT_TRUE(make_directory(area));
    }
    ASSERT_GT(area.size(), static_cast<std::size_t>(MAX_PATH));
    const std::string message = area + "\\1.MSG";
    const std::string original = message_file({.to = "Nobody"});
    write_file(message, original);
    write_file(area + "\\USER.BBS", user_file(users));

    ASSERT_TRUE(read_message(message.c_str()));
    EXPECT_EQ(field_value(message_buffer.header.toUserName), "Nobody");
    store_name(message_buffer.header.toUserName, "Joe Random");
    ASSERT_TRUE(rewrite_message(message.c_str()));
    EXPECT_EQ(read_file(message).substr(36, 11), std::string("Joe Random\0", 11));
    write_file(message, original);

    // The daemon, given the long user file, and hdrdump, given the long
    // message.
    const RunResult daemon = run({"-u" + area + "\\USER.BBS", "-a"});
    EXPECT_EQ(daemon.out, "");
    EXPECT_EQ(daemon.status, 0);
    const RunResult hdrdump = run_program(HDRDUMP_PATH, {message}, dir.path());
    EXPECT_EQ(hdrdump.out, console_lines("The fido-formatted mail message header to " + message
                                         + " is:\nTo: Nobody\nFrom: Ann Other\nRe: Hello\n"
                                           "Date: 22 Dec 26  10:00:00\nRead 3 times\n"));
    EXPECT_EQ(hdrdump.status, 0);
    const std::string missing = area + "\\" + std::string(200, 'm') + ".MSG";
    EXPECT_EQ(run_program(HDRDUMP_PATH, {missing}, dir.path()).out,
              console_lines("Error: " + missing + " not found\n"));
}

// A program started from cmd or by the Task Scheduler has a console even
// while its output goes into a file: the names in a log are in the ANSI code
// page all the same, as the pages say, and not in the console's (437's 0x82
// for an e with an acute accent, where 1252 has 0xE9).
TEST_F(WindowsArea, OutputIntoAFileIsInTheAnsiCodePageWithAConsoleAttached)
{
    const RunResult probe =
        run_with_console(WINDOWS_AREA_HELPER_PATH, {"console"}, dir.path(), dir / "probe.txt");
    ASSERT_EQ(probe.out.rfind("console ", 0), 0u) << probe.out;
    const unsigned console_code_page = std::stoul(probe.out.substr(8));
    ASSERT_NE(console_code_page, 0u) << "the program had no console";
    ASSERT_NE(console_code_page, ::GetACP()) << "the two code pages can't be told apart";

    const std::string e_acute = "\xC3\xA9";  // in UTF-8, as the tests give names
    char ansi[4] = {};
    ASSERT_EQ(::WideCharToMultiByte(CP_ACP, 0, L"\u00e9", 1, ansi, sizeof ansi, nullptr, nullptr),
              1);
    const struct {
        const char* program;
        std::vector<std::string> args;
        std::string line;
    } runs[] = {
        {HDRDUMP_PATH, {e_acute + ".MSG"}, "Error: " + std::string(ansi) + ".MSG not found\r\n"},
        {DAEMON_PATH,
         {"-u" + e_acute + ".BBS", "-a"},
         "Error: " + std::string(ansi) + ".BBS not found\r\n"},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.program);
        const RunResult result = run_with_console(r.program, r.args, dir.path(), dir / "log.txt");
        EXPECT_EQ(result.out, r.line);
        EXPECT_EQ(result.status, 1);
    }
}

}  // namespace
