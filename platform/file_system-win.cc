// The file system on Windows: the primitives only. What they are for, and
// the order in which the daemon uses them to share the message area with
// the other programs of the BBS, is written at the top of
// area/message_area.cc. Windows tells who has a file open through the
// sharing mode that every open states; that is what these primitives build
// on.
//
// - A held message is opened for reading (and for its security descriptor,
//   which a rewrite copies), sharing read and delete: every reader gets in
//   (the C runtime's fopen "rb", _sopen with _SH_DENYNO or _SH_DENYWR, an
//   open that shares reading), no writer does. While another program has
//   the file open for writing the hold's open fails with a sharing
//   violation (busy), and from the hold on every open for writing fails
//   until the daemon lets go: the hold is guarded, and write_wanted never
//   has anything to tell. The daemon asks for no right to delete the
//   message, so nothing it holds stands in a reader's way.
// - An open that another program refuses for a moment (a sharing or lock
//   violation: a scanner, the search indexer, a backup, the BBS) is tried
//   again after 1, 10, 20 and 40 ms, as git for Windows does; the same for
//   the replace, which a reader's open refuses. Then the message is left
//   for the next run, as before.
// - The new content goes into a temporary file that others may read but
//   nobody else may write, with the old file's attributes, owner, group,
//   DACL and creation time (the owner where this process may give it away),
//   and is flushed (FlushFileBuffers). It takes the message's name by its
//   handle, so exactly the file written and flushed moves, whatever another
//   program does to the names around it. Windows can't swap two names, so
//   the name is replaced, in one of two ways:
//   1. In one step, with POSIX semantics (FileRenameInfoEx with
//      REPLACE_IF_EXISTS | POSIX_SEMANTICS), while the old file is still
//      held: Windows 10 1607 and later on NTFS. The name never leads to
//      nothing, and no writer can get in between the last check and the
//      replace. The last look is at the held file itself, so no open and
//      close stand between it and the rename: not marked for deletion,
//      one name (a message of several names takes the classic way, which
//      looks at the name itself), still under the message's name,
//      unchanged. A reader that has the message open without sharing
//      delete, as the C runtime's fopen "rb" and _sopen open it (they share
//      reading and writing only), keeps this replace out as it keeps the
//      classic one out: tried again for a moment, then the rewrite fails
//      and the message stays as it was.
//   2. Where that is refused (wine; Windows before 10 1607; FAT32 and
//      exFAT; other volumes and network shares whose driver or server
//      refuses it): the classic rename by handle that replaces the file
//      under the name (FileRenameInfo, ReplaceIfExists), which Windows and
//      wine make only once nothing has the old file open, the daemon's hold
//      included. So the file under the name is held anew, which keeps
//      writers out while it is checked (the very file that was read,
//      unchanged), and both holds end; a remove or a move that another
//      program made meanwhile takes effect then (wine shows no mark of a
//      pending remove, and opens the file all the same). Then the name is
//      opened once more sharing nothing, for an instant: that proves it
//      still leads to the message and that no other program has it open,
//      so no remove or move is under way, and its state (size, time of
//      last write, time of change) shows a write that another program made
//      since the holds ended. That open asks only what the system answers
//      at once (which file it is, the time it was made tells, against the
//      hold a moment before): every remove it keeps out tries again at
//      once, and the longer it lasts, the more of them come in just after
//      it. Only then is it renamed over, with the
//      rename made ready before. A reader, a remove or a move in progress
//      makes the try wait and go again. The name still never leads to
//      nothing, and the old file is never moved aside under another name:
//      if the rename can't be made, the name keeps the old message and the
//      rewrite fails.
//   After either replace the old file is looked for by its identity (the
//   held file itself on the first way, OpenFileById on the second): one
//   that still has every name it had, unchanged, was moved in the moment
//   before the rename, which then made the message's name anew. The new
//   file is taken out again, back to its temporary name, and the rewrite
//   fails: the moved message has no returned copy beside it. What stays
//   exposed is that moment itself, between the last look and the rename,
//   two calls of the system: a program that opens the message and removes
//   or writes it within that moment has the returned message under the
//   name (a removed message back) or loses its write. Windows 10 1809 and
//   later remove a file at once, with POSIX semantics, even while the
//   daemon holds it: on the first way such a remove within the moment
//   brings the message back too.
//   A new file takes a free name only (FileRenameInfo without
//   ReplaceIfExists).
// - The replaced file goes when its last handle closes; a temporary file
//   is never the only copy of a message, so the ones a killed run left are
//   removed at the next run's start.
// - The area's lock is a hidden file ".fidomail-lock" beside the messages,
//   open with no sharing and deleted on close: the system lets go when the
//   process ends however it ends, in every logon session and on a shared
//   drive too.
// - Names are kept in UTF-8 (names-win.h) and passed on in UTF-16, those of
//   MAX_PATH or longer in their \\?\ form. A reparse point is a link only
//   when it is a name surrogate (file_system-win.h); any other is read as
//   the file it stands for. A file's identity is its 128-bit FileId with
//   the volume's 64-bit serial number (FileIdInfo), which is unique on ReFS
//   too, where the 64-bit file index is not; the file index where the
//   volume lacks it.
// - A file with the read-only attribute is read-only, as on DOS, for an
//   administrator too. Names are made to last by the file systems' own logs:
//   there is nothing to sync.

#include "file_system-win.h"

#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <windows.h>

#include "names-win.h"

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Others may read a held message, and rename or remove it, but not write it.
constexpr DWORD holding_share = FILE_SHARE_READ | FILE_SHARE_DELETE;

// The attributes that a rewritten message keeps.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN
                                  | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The pauses between the tries of a call that another program's open
// refuses for a moment: 71 ms in all.
constexpr DWORD retry_pauses_ms[] = {1, 10, 20, 40};

// The tags of WSL's special files, which the headers lack.
constexpr DWORD reparse_tag_lx_fifo = 0x80000024;
constexpr DWORD reparse_tag_lx_chr = 0x80000025;
constexpr DWORD reparse_tag_lx_blk = 0x80000026;

// The class FileRenameInfoEx (Windows 10 1607), which mingw-w64's headers
// don't declare.
constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// How long a lock file that the system keeps for deletion (the last
// daemon's, which a scanner or Explorer still has open) is waited for.
constexpr int lock_pending_tries = 40;
constexpr DWORD lock_pending_pause_ms = 50;

// FILETIME counts 100 ns from 1601; the programs count nanoseconds from 1970.
constexpr std::int64_t filetime_at_1970 = 116444736000000000;

std::int64_t nanoseconds_since_1970(std::int64_t filetime)
{
    return (filetime - filetime_at_1970) * 100;
}

// A handle of the system that closes itself.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle)
        : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle)
    {
    }
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept
        : handle_(other.handle_)
    {
        other.handle_ = nullptr;
    }
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    HANDLE get() const { return handle_; }
    void reset()
    {
        if (handle_) {
            // The error that made a call fail outlives the close.
            const DWORD error = ::GetLastError();
            ::CloseHandle(handle_);
            ::SetLastError(error);
        }
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

class WindowsFile final : public OpenedFile {
public:
    explicit WindowsFile(Handle opened)
        : handle(std::move(opened))
    {
    }

    ~WindowsFile() override
    {
        if (flush.joinable())
            flush.join();
    }
    WindowsFile(const WindowsFile&) = delete;
    WindowsFile& operator=(const WindowsFile&) = delete;

    const Handle handle;
    std::uint64_t length = 0;  // of a file this process made and wrote
    // The writeback started: FlushFileBuffers waits until the data is on
    // the disk, so each file of a group has a thread of its own for it.
    std::thread flush;
    DWORD flush_error = ERROR_SUCCESS;
};

HANDLE handle_of(OpenedFile& file)
{
    return static_cast<WindowsFile&>(file).handle.get();
}

Fault fault_of(DWORD error)
{
    switch (error) {
    case ERROR_SUCCESS:
        return Fault::none;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return Fault::missing;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return Fault::exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_DELETE_PENDING:
        return Fault::refused;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_NOT_ENOUGH_QUOTA:
        return Fault::exhausted;
    case ERROR_DIRECTORY:
        return Fault::not_a_file;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return Fault::busy;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INVALID_LEVEL:
        return Fault::unsupported;
    default:
        return Fault::failed;
    }
}

Fault last_fault()
{
    return fault_of(::GetLastError());
}

// Another program has the file open in a way that keeps this call out, as
// a scanner, the indexer or a backup does for a moment.
bool briefly_refused(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// The same, for a replace: a file open without delete sharing, or open at
// all where the system can only replace a file that nothing has open,
// refuses it with ERROR_ACCESS_DENIED.
bool replace_briefly_refused(DWORD error)
{
    return briefly_refused(error) || error == ERROR_ACCESS_DENIED;
}

// The system, the volume or the call lacks what was asked: the one-step
// replace, a security descriptor.
bool unsupported_here(DWORD error)
{
    return fault_of(error) == Fault::unsupported;
}

// Pauses for `milliseconds`, as long as that and not a scheduler tick more
// (Sleep rounds up to the tick, 15.6 ms by default): a high-resolution
// waitable timer (Windows 10 1803 and later), else Sleep.
void pause_for(DWORD milliseconds)
{
    constexpr DWORD high_resolution = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
    thread_local const Handle timer(
        ::CreateWaitableTimerExW(nullptr, nullptr, high_resolution, TIMER_ALL_ACCESS));
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;  // relative, in 100 ns
    if (!timer || !::SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE)
        || ::WaitForSingleObject(timer.get(), INFINITE) != WAIT_OBJECT_0)
        ::Sleep(milliseconds);
}

// Makes `attempt` (true when it worked, else GetLastError says why) again
// after each pause while `again` takes the error for a brief refusal.
template <typename Attempt, typename Again> bool retrying(const Attempt& attempt, Again again)
{
    for (const DWORD pause : retry_pauses_ms) {
        if (attempt())
            return true;
        const DWORD error = ::GetLastError();
        if (!again(error))
            return false;
        pause_for(pause);
    }
    return attempt();
}

bool starts_with(const std::wstring& text, const wchar_t* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The full form of `path`, or "" when there is none.
std::wstring full_path(const std::wstring& path)
{
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return {};
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size)
        return {};
    full.resize(length);
    return full;
}

// The name to hand to the wide functions: the full path in its \\?\ form,
// which has no length limit and takes every name as a file's, so that a
// message called COM1.MSG or "AUX .MSG" (a tosser or an upload can make
// one) is that file and never the device, and an area deeper than MAX_PATH
// works. Only the directory part is made full by the system's rules (".",
// "..", "/", a drive's own current directory); the last part is taken as it
// is. A name already in the system's own forms (\\?\, \\.\) is passed on
// as given. False, with ERROR_INVALID_NAME, when `path` is no name.
bool wide_path(const std::string& path, std::wstring& wide)
{
    if (path.empty() || !wide_from_utf8(path, wide)) {
        ::SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\\\.\\"))
        return true;
    std::size_t cut = wide.find_last_of(L"\\/");
    if (cut == std::wstring::npos && wide.size() >= 2 && wide[1] == L':')
        cut = 1;  // X:NAME, in drive X's current directory
    const std::wstring directory = cut == std::wstring::npos ? L"." : wide.substr(0, cut + 1);
    const std::wstring name = cut == std::wstring::npos ? wide : wide.substr(cut + 1);
    std::wstring full;
    if (name.empty() || name == L"." || name == L"..") {
        full = full_path(wide);
    } else {
        full = full_path(directory);
        if (!full.empty() && full.back() != L'\\')
            full += L'\\';
        if (!full.empty())
            full += name;
    }
    if (full.empty() || starts_with(full, L"\\\\.\\")) {
        wide = full;
    } else if (starts_with(full, L"\\\\")) {
        wide = L"\\\\?\\UNC\\" + full.substr(2);
    } else {
        wide = L"\\\\?\\" + full;
    }
    if (wide.empty())
        ::SetLastError(ERROR_INVALID_NAME);
    return !wide.empty();
}

// The name of a file for a rename by handle: the full path in the form the
// system takes below the Win32 names.
bool native_path(const std::string& path, std::wstring& native)
{
    std::wstring wide;
    if (!wide_path(path, wide))
        return false;
    const std::wstring full = starts_with(wide, L"\\\\?\\") ? wide.substr(4) : full_path(wide);
    if (full.empty()) {
        ::SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // A share's \\server\name is UNC\server\name there.
    const bool share = starts_with(full, L"\\\\");
    native = L"\\??\\" + (share ? L"UNC\\" + full.substr(2) : full);
    return true;
}

Handle open_existing(const std::wstring& path, DWORD access, DWORD share, DWORD flags)
{
    Handle file;
    retrying(
        [&] {
            file = Handle(
                ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
            return static_cast<bool>(file);
        },
        briefly_refused);
    return file;
}

// What the open file is, and whether it is a reparse point.
struct Nature {
    FileKind kind = FileKind::other;
    bool reparse_point = false;
};

bool nature_of(HANDLE file, Nature& nature)
{
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        nature = {};  // a device, a pipe, a console
        return true;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
        FILE_BASIC_INFO basic{};
        if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
            return false;
        tag.FileAttributes = basic.FileAttributes;
        tag.ReparseTag = 0;
    }
    nature.reparse_point = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    nature.kind = kind_of_attributes(tag.FileAttributes, nature.reparse_point ? tag.ReparseTag : 0);
    return true;
}

Fault stamp_of_handle(HANDLE file, FileStamp& stamp)
{
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)
        || !::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return last_fault();
    FileStamp made;
    FILE_ID_INFO identity{};
    if (::GetFileInformationByHandleEx(file, FileIdInfo, &identity, sizeof identity)) {
        made.volume = identity.VolumeSerialNumber;
        std::memcpy(&made.id, identity.FileId.Identifier, sizeof made.id);
        std::memcpy(&made.id_extra, identity.FileId.Identifier + sizeof made.id,
                    sizeof made.id_extra);
    } else {
        BY_HANDLE_FILE_INFORMATION information{};
        if (!::GetFileInformationByHandle(file, &information))
            return last_fault();
        made.volume = information.dwVolumeSerialNumber;
        made.id = static_cast<std::uint64_t>(information.nFileIndexHigh) << 32
                  | information.nFileIndexLow;
    }
    made.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    made.modified = nanoseconds_since_1970(basic.LastWriteTime.QuadPart);
    made.changed = nanoseconds_since_1970(basic.ChangeTime.QuadPart);
    Nature nature;
    if (!nature_of(file, nature))
        return last_fault();
    made.kind = nature.kind;
    made.read_only = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    stamp = made;
    return Fault::none;
}

bool same_identity(HANDLE a, HANDLE b)
{
    FileStamp first;
    FileStamp second;
    return stamp_of_handle(a, first) == Fault::none && stamp_of_handle(b, second) == Fault::none
           && same_file(first, second);
}

// Opens what `path` names, for `access` with `share`, and says what it is.
// The reparse point itself is opened first, to be judged by its tag: a
// link is then followed (with LinkRule::follow) by an open of its target,
// and any other reparse point is opened again through its driver, so that
// its data reads as the file's own. Backup semantics opens a directory
// too, so that it is told apart from a file that can't be opened.
Fault open_path(const std::string& path, DWORD access, DWORD share, LinkRule links, Handle& opened,
                FileKind& kind)
{
    std::wstring wide;
    if (!wide_path(path, wide))
        return last_fault();
    Handle file = open_existing(wide, access, share,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    Nature nature;
    if (!file || !nature_of(file.get(), nature))
        return last_fault();
    const bool followed = nature.kind == FileKind::link && links == LinkRule::follow;
    if (followed || (nature.kind == FileKind::regular && nature.reparse_point)) {
        Handle through = open_existing(wide, access, share, FILE_FLAG_BACKUP_SEMANTICS);
        if (!through || !nature_of(through.get(), nature))
            return last_fault();
        // The name led to another file between the two opens.
        if (!followed && !same_identity(file.get(), through.get()))
            return Fault::busy;
        file = std::move(through);
    }
    opened = std::move(file);
    kind = nature.kind;
    return Fault::none;
}

FileSystem::Opened open_regular(const std::string& path, DWORD access, DWORD share, LinkRule links)
{
    FileSystem::Opened opened;
    Handle file;
    FileKind kind = FileKind::other;
    opened.fault = open_path(path, access, share, links, file, kind);
    if (opened.fault != Fault::none)
        return opened;
    if (kind != FileKind::regular) {
        opened.fault = Fault::not_a_file;
        return opened;
    }
    opened.fault = stamp_of_handle(file.get(), opened.stamp);
    if (opened.fault == Fault::none)
        opened.file = std::make_unique<WindowsFile>(std::move(file));
    return opened;
}

// A rename by handle, made ready before it is needed: nothing is left to
// build between the last check and the call itself.
class Rename {
public:
    // To the name `native`, replacing a file of that name with `flags` as
    // FileRenameInfoEx takes them, or with ReplaceIfExists (true) or never
    // (false) by FileRenameInfo.
    Rename(const std::wstring& native, bool replace, DWORD ex_flags = 0)
        : bytes_(sizeof(FILE_RENAME_INFO) + native.size() * sizeof(wchar_t))
        , ex_(ex_flags != 0)
    {
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(bytes_.data());
        if (ex_)
            rename->Flags = ex_flags;
        else
            rename->ReplaceIfExists = replace ? TRUE : FALSE;
        rename->RootDirectory = nullptr;
        rename->FileNameLength = static_cast<DWORD>(native.size() * sizeof(wchar_t));
        std::memcpy(rename->FileName, native.data(), rename->FileNameLength);
    }

    bool apply(HANDLE file)
    {
        return ::SetFileInformationByHandle(file, ex_ ? rename_info_ex : FileRenameInfo,
                                            bytes_.data(), static_cast<DWORD>(bytes_.size()))
               != 0;
    }

private:
    std::vector<unsigned char> bytes_;
    bool ex_;
};

// How many names the open file has, and whether it is marked for deletion;
// false when the system doesn't say.
bool names_of(HANDLE file, DWORD& links, bool& delete_pending)
{
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return false;
    links = standard.NumberOfLinks;
    delete_pending = standard.DeletePending != FALSE;
    return true;
}

// The open file's path on its volume, without the volume (\fido\mail\1.MSG),
// by the name it was opened under or last renamed to; "" when the system
// doesn't say.
std::wstring name_on_volume(HANDLE file)
{
    std::vector<unsigned char> bytes(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t));
    for (;;) {
        auto* info = reinterpret_cast<FILE_NAME_INFO*>(bytes.data());
        if (::GetFileInformationByHandleEx(file, FileNameInfo, info,
                                           static_cast<DWORD>(bytes.size())))
            return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (::GetLastError() != ERROR_MORE_DATA || bytes.size() > (1u << 20))
            return {};
        bytes.resize(bytes.size() * 2);
    }
}

bool same_name(const std::wstring& a, const std::wstring& b)
{
    // Windows' names don't tell letter case apart.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE)
           == CSTR_EQUAL;
}

// The last part of a path in the \\?\ form.
std::wstring last_part(const std::wstring& wide)
{
    return wide.substr(wide.find_last_of(L'\\') + 1);
}

// What the last look at a held message before the one-step replace found.
enum class LastLook {
    as_read,        // under its name, as it was read: the replace may be made
    changed,        // removed, marked for deletion, moved, written or made read-only
    several_names,  // a second name: only the classic replace tells what became of it
    failed,         // the system didn't say: GetLastError tells why
};

// Whether the held message `held` is still under the name `to`, as it was
// read, by its own handle: no open or close stands between this look and
// the replace. `beside` is the new file, in the same directory. The name is
// compared by the path each handle gives, so a move shows; a remove that
// Windows made at once (POSIX semantics) leaves the file no name, and one
// that waits for the daemon's handle marks it for deletion.
LastLook held_under_name(HANDLE held, HANDLE beside, const std::wstring& to,
                         const FileStamp& expected)
{
    DWORD links = 0;
    bool delete_pending = false;
    FileStamp now;
    if (!names_of(held, links, delete_pending) || stamp_of_handle(held, now) != Fault::none)
        return LastLook::failed;
    if (delete_pending || links == 0 || now.read_only || !same_state(now, expected))
        return LastLook::changed;
    if (links > 1)
        return LastLook::several_names;
    const std::wstring name = name_on_volume(held);
    const std::wstring directory = name_on_volume(beside);
    if (name.empty() || directory.empty())
        return LastLook::failed;
    const std::wstring wanted =
        directory.substr(0, directory.find_last_of(L'\\') + 1) + last_part(to);
    return same_name(name, wanted) ? LastLook::as_read : LastLook::changed;
}

// When the file open as `file` was made, in the system's own count; -1
// where the system doesn't say.
std::int64_t made_at(HANDLE file)
{
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
        return -1;
    return basic.CreationTime.QuadPart;
}

// Whether the message under `wide` is the file that was read, as it was
// then, and nothing else has it open: busy while another program has (a
// remove or a move waits for its own handle to close, and a reader keeps
// the replace out); refused when it is gone, is another file, or was
// written or made read-only, also in the moment since the daemon's holds
// ended. Open sharing nothing, for an instant, which every other program's
// open meets as refused: so it asks only what the system answers at once,
// the size, the times and the attributes. Which file it is, the name told
// a moment before, by the hold taken anew (`made`, the time that file was
// made); a file put under the name since has a time of its own, and a time
// of change.
Fault alone_under_name(const std::wstring& wide, const FileStamp& expected, std::int64_t made)
{
    const Handle alone(::CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!alone)
        return ::GetLastError() == ERROR_SHARING_VIOLATION ? Fault::busy : Fault::refused;
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(alone.get(), FileBasicInfo, &basic, sizeof basic)
        || !::GetFileInformationByHandleEx(alone.get(), FileStandardInfo, &standard,
                                           sizeof standard))
        return Fault::refused;
    constexpr DWORD not_a_file =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY;
    return (basic.FileAttributes & not_a_file) == 0 && !standard.DeletePending
                   && basic.CreationTime.QuadPart == made
                   && static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) == expected.size
                   && nanoseconds_since_1970(basic.LastWriteTime.QuadPart) == expected.modified
                   && nanoseconds_since_1970(basic.ChangeTime.QuadPart) == expected.changed
               ? Fault::none
               : Fault::refused;
}

// Whether the replaced message `old`, which had `links` names before the
// replace, still has a name of its own afterwards: another program moved
// it in the last moment before the rename, which then gave the returned
// message a name that stood free. It must keep every name it had, not be
// marked for deletion, hold what was read, and be found again under the
// path the system gives for it.
bool named_elsewhere(HANDLE old, DWORD links, const FileStamp& expected)
{
    DWORD now_links = 0;
    bool delete_pending = false;
    FileStamp now;
    if (!names_of(old, now_links, delete_pending) || delete_pending || now_links < links
        || stamp_of_handle(old, now) != Fault::none || !same_content(now, expected))
        return false;
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetFinalPathNameByHandleW(old, path.data(), static_cast<DWORD>(path.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            return false;
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length + 1);
    }
    const Handle named(
        ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    FileStamp found;
    return named && stamp_of_handle(named.get(), found) == Fault::none
           && same_file(found, expected);
}

// The file of the stamp `expected`, opened by its identity on the volume of
// the directory `directory` (wine finds it only below that directory); an
// empty handle when it is gone.
Handle open_by_identity(const std::wstring& directory, const FileStamp& expected)
{
    const Handle hint(::CreateFileW(directory.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!hint)
        return {};
    FILE_ID_DESCRIPTOR identity{};
    identity.dwSize = sizeof identity;
    if (expected.id_extra == 0) {
        // The 64-bit form, which every volume that has identities takes.
        identity.Type = FileIdType;
        identity.FileId.QuadPart = static_cast<LONGLONG>(expected.id);
    } else {
        identity.Type = ExtendedFileIdType;
        std::memcpy(identity.ExtendedFileId.Identifier, &expected.id, sizeof expected.id);
        std::memcpy(identity.ExtendedFileId.Identifier + sizeof expected.id, &expected.id_extra,
                    sizeof expected.id_extra);
    }
    return Handle(::OpenFileById(hint.get(), &identity, FILE_READ_ATTRIBUTES, share_all, nullptr,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
}

// Whether no other program holds a lock on a range of the file: a shared
// lock on all of it is taken and given back at once. False, with
// ERROR_LOCK_VIOLATION, where one does.
bool unlocked(HANDLE file)
{
    OVERLAPPED whole{};
    if (!::LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD error = ::GetLastError();
        // A volume without byte-range locks has none to fear.
        if (unsupported_here(error))
            return true;
        ::SetLastError(error == ERROR_IO_PENDING ? ERROR_LOCK_VIOLATION : error);
        return false;
    }
    ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    return true;
}

// Marks a file this process made for deletion when its handle closes.
void delete_on_close(HANDLE file)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// The owner, group and DACL of the file `like`, as one self-relative
// security descriptor; empty where the volume keeps none (FAT).
Fault security_of(HANDLE like, std::vector<unsigned char>& descriptor)
{
    const SECURITY_INFORMATION wanted =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    descriptor.clear();
    for (;;) {
        if (::GetKernelObjectSecurity(like, wanted, descriptor.data(),
                                      static_cast<DWORD>(descriptor.size()), &needed))
            return Fault::none;
        const DWORD error = ::GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) {
            descriptor.clear();
            return unsupported_here(error) ? Fault::none : fault_of(error);
        }
        descriptor.resize(needed);
    }
}

bool same_owner(HANDLE file, PSECURITY_DESCRIPTOR wanted)
{
    std::vector<unsigned char> own;
    PSID owner = nullptr;
    PSID wanted_owner = nullptr;
    BOOL defaulted = FALSE;
    if (security_of(file, own) != Fault::none || own.empty()
        || !::GetSecurityDescriptorOwner(own.data(), &owner, &defaulted)
        || !::GetSecurityDescriptorOwner(wanted, &wanted_owner, &defaulted))
        return false;
    return owner && wanted_owner && ::EqualSid(owner, wanted_owner);
}

// Gives the new file `made` the owner, group and DACL of `like`, so that the
// BBS keeps the rights it had on the message. An owner other than this
// process's needs a privilege, and a group may too: without, the file keeps
// what it got, as POSIX's chown leaves it. The DACL must be kept.
Fault copy_security(HANDLE like, HANDLE made)
{
    std::vector<unsigned char> descriptor;
    const Fault read = security_of(like, descriptor);
    if (read != Fault::none || descriptor.empty())
        return read;
    PSECURITY_DESCRIPTOR wanted = descriptor.data();
    const bool give_away = !same_owner(made, wanted);
    // Setting the group takes WRITE_OWNER too, whether or not the owner
    // changes.
    Handle writer(::ReOpenFile(made, WRITE_DAC | WRITE_OWNER, share_all, 0));
    const bool may_set_owner = static_cast<bool>(writer);
    if (!writer)
        writer = Handle(::ReOpenFile(made, WRITE_DAC, share_all, 0));
    if (!writer)
        return last_fault();
    constexpr SECURITY_INFORMATION group_and_dacl =
        GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if ((may_set_owner && give_away
         && ::SetKernelObjectSecurity(writer.get(), OWNER_SECURITY_INFORMATION | group_and_dacl,
                                      wanted))
        || (may_set_owner && ::SetKernelObjectSecurity(writer.get(), group_and_dacl, wanted))
        || ::SetKernelObjectSecurity(writer.get(), DACL_SECURITY_INFORMATION, wanted))
        return Fault::none;
    const DWORD error = ::GetLastError();
    return unsupported_here(error) ? Fault::none : fault_of(error);
}

// Gives the new file `made` the creation time of `like`, which dates the
// message for the BBS. A volume that can't set it keeps its own.
void copy_creation_time(HANDLE like, HANDLE made)
{
    FILE_BASIC_INFO old{};
    if (!::GetFileInformationByHandleEx(like, FileBasicInfo, &old, sizeof old))
        return;
    FILE_BASIC_INFO times{};  // zero: left as it is
    times.CreationTime = old.CreationTime;
    ::SetFileInformationByHandle(made, FileBasicInfo, &times, sizeof times);
}

// A directory search that ends itself.
class Search {
public:
    explicit Search(HANDLE search)
        : search_(search)
    {
    }
    ~Search()
    {
        if (search_ != INVALID_HANDLE_VALUE)
            ::FindClose(search_);
    }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    HANDLE get() const { return search_; }

private:
    HANDLE search_;
};

class WindowsFileSystem final : public FileSystem {
public:
    explicit WindowsFileSystem(std::function<void(ReplaceMoment)> at_moment = {})
        : at_moment_(std::move(at_moment))
    {
        // A drive without its disk fails like a missing file instead of
        // asking the operator in a window.
        ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
        LARGE_INTEGER frequency;
        ::QueryPerformanceFrequency(&frequency);
        ticks_per_second_ = frequency.QuadPart;
    }

    Opened open_to_read(const std::string& path, LinkRule links) override
    {
        return open_regular(path, GENERIC_READ, share_all, links);
    }

    Opened open_to_hold(const std::string& path) override
    {
        // GENERIC_READ holds READ_CONTROL too, for the security descriptor
        // that the rewrite copies.
        Opened opened = open_regular(path, GENERIC_READ, holding_share, LinkRule::refuse);
        // A program that locks a range of the message (LockFileEx, as the
        // BBS may while it writes a header) is writing it: the message is
        // left alone as one being written, after the retries of a brief
        // refusal, and not read with a lock violation in the middle.
        if (opened.file
            && !retrying([&] { return unlocked(handle_of(*opened.file)); }, briefly_refused)) {
            opened.file.reset();
            opened.fault = ::GetLastError() == ERROR_LOCK_VIOLATION ? Fault::busy : last_fault();
        }
        opened.guarded = opened.file != nullptr;
        return opened;
    }

    std::int64_t read(OpenedFile& file, void* buffer, std::size_t size) override
    {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD got = 0;
        if (!::ReadFile(handle_of(file), buffer, chunk, &got, nullptr))
            return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
        return got;
    }

    Fault stamp(OpenedFile& file, FileStamp& stamp) override
    {
        return stamp_of_handle(handle_of(file), stamp);
    }

    Fault stamp_of_name(const std::string& path, LinkRule links, FileStamp& stamp) override
    {
        Handle file;
        FileKind kind = FileKind::other;
        const Fault fault = open_path(path, FILE_READ_ATTRIBUTES, share_all, links, file, kind);
        return fault != Fault::none ? fault : stamp_of_handle(file.get(), stamp);
    }

    bool write_wanted(OpenedFile&) override
    {
        return false;  // a writer can't open a held message at all
    }

    bool may_write(const std::string&, const FileStamp&) override
    {
        return true;  // the read-only attribute is in the stamp; the rest shows at the rename
    }

    Opened create_file(const std::string& path, OpenedFile* like) override
    {
        Opened opened;
        std::wstring wide;
        if (!wide_path(path, wide)) {
            opened.fault = last_fault();
            return opened;
        }
        DWORD attributes = FILE_ATTRIBUTE_NORMAL;
        FILE_BASIC_INFO old{};
        if (like
            && ::GetFileInformationByHandleEx(handle_of(*like), FileBasicInfo, &old, sizeof old)
            && (old.FileAttributes & kept_attributes) != 0)
            attributes = old.FileAttributes & kept_attributes;
        Handle file(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                  FILE_SHARE_READ, nullptr, CREATE_NEW, attributes, nullptr));
        if (!file) {
            opened.fault = last_fault();
            return opened;
        }
        if (like) {
            opened.fault = copy_security(handle_of(*like), file.get());
            if (opened.fault != Fault::none) {
                delete_on_close(file.get());
                return opened;
            }
            copy_creation_time(handle_of(*like), file.get());
        }
        opened.file = std::make_unique<WindowsFile>(std::move(file));
        return opened;
    }

    Fault write_whole(OpenedFile& file, const void* data, std::size_t size) override
    {
        const HANDLE handle = handle_of(file);
        LARGE_INTEGER start{};
        if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN))
            return last_fault();
        const char* bytes = static_cast<const char*>(data);
        std::size_t done = 0;
        while (done < size) {
            const std::size_t rest = size - done;
            const DWORD chunk = rest > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest);
            DWORD written = 0;
            if (!::WriteFile(handle, bytes + done, chunk, &written, nullptr))
                return last_fault();
            if (written == 0)
                return Fault::failed;
            done += written;
        }
        // A file written before is cut to the new length.
        WindowsFile& made = static_cast<WindowsFile&>(file);
        if (made.length > size && !::SetEndOfFile(handle))
            return last_fault();
        made.length = size;
        return Fault::none;
    }

    // Windows has no call that starts a flush without waiting for it: each
    // file's FlushFileBuffers runs on a thread of its own, so that the
    // flushes of a group go together and a held message waits about one
    // flush, not the sum of the group's. Where no thread can be had, the
    // flush is made at the wait.
    void start_writeback(OpenedFile& file) override
    {
        WindowsFile& made = static_cast<WindowsFile&>(file);
        if (made.flush.joinable())
            return;
        try {
            made.flush = std::thread([&made] {
                made.flush_error =
                    ::FlushFileBuffers(made.handle.get()) ? ERROR_SUCCESS : ::GetLastError();
            });
        } catch (const std::system_error&) {
        }
    }

    Fault wait_writeback(OpenedFile& file) override
    {
        WindowsFile& made = static_cast<WindowsFile&>(file);
        if (!made.flush.joinable())
            return ::FlushFileBuffers(made.handle.get()) ? Fault::none : last_fault();
        made.flush.join();
        return fault_of(made.flush_error);
    }

    Fault exchange_names(const std::string&, const std::string&) override
    {
        return Fault::unsupported;  // Windows has no such call
    }

    Fault move_to_free_name(OpenedFile& file, const std::string&, const std::string& to) override
    {
        std::wstring native;
        if (!native_path(to, native))
            return last_fault();
        Rename rename(native, false);
        return retrying([&] { return rename.apply(handle_of(file)); }, briefly_refused)
                   ? Fault::none
                   : last_fault();
    }

    Fault replace_name(OpenedFile& file, const std::string& from, const std::string& to, File& held,
                       const FileStamp& expected) override
    {
        std::wstring native;
        std::wstring wide;
        if (!native_path(to, native) || !wide_path(to, wide))
            return last_fault();
        const HANDLE temporary = handle_of(file);
        // The hold keeps writers out, but shares delete: another program may
        // have removed or moved the message since its read, and a replace
        // would then make the name anew. So the name is checked last thing
        // before each try, with the rename made ready before, and once more
        // after it for a move made in between.
        if (!one_step_refused_) {
            bool several_names = false;
            const Fault fault =
                replace_in_one_step(temporary, from, wide, native, held, expected, several_names);
            if (fault != Fault::unsupported)
                return fault;
            if (!several_names)
                one_step_refused_ = true;  // the volume refuses it for every message
        }
        return replace_classically(temporary, from, to, wide, native, held, expected);
    }

    // In one step, while the message is still held: Windows 10 1607 and
    // later on NTFS. The last look is at the held file itself, so that no
    // open and close stand between it and the rename. Unsupported where the
    // volume refuses the call, and for a message of several names, which
    // `several_names` then tells: that one takes the classic replace.
    Fault replace_in_one_step(HANDLE temporary, const std::string& from, const std::wstring& wide,
                              const std::wstring& native, File& held, const FileStamp& expected,
                              bool& several_names)
    {
        const HANDLE old = handle_of(*held);
        Rename one_step(native, true,
                        FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS);
        Fault fault = Fault::none;
        const bool replaced = retrying(
            [&] {
                at_moment(ReplaceMoment::one_step_last_look);
                switch (held_under_name(old, temporary, wide, expected)) {
                case LastLook::as_read:
                    return one_step.apply(temporary);
                case LastLook::failed:
                    fault = last_fault();
                    break;
                case LastLook::several_names:
                    several_names = true;
                    fault = Fault::unsupported;
                    break;
                case LastLook::changed:
                    fault = Fault::refused;
                    break;
                }
                ::SetLastError(ERROR_SUCCESS);  // not to be tried again
                return false;
            },
            // A reader that doesn't share delete refuses it for a moment.
            replace_briefly_refused);
        if (!replaced) {
            if (fault != Fault::none)
                return fault;
            return unsupported_here(::GetLastError()) ? Fault::unsupported : last_fault();
        }
        return named_elsewhere(old, 1, expected) ? take_back(temporary, from) : Fault::none;
    }

    // The classic replace, as the top of this file tells: the name held anew
    // and checked, both holds let go, the name opened alone for an instant
    // and checked again, the rename at once, and then a look for the old
    // file by its identity.
    Fault replace_classically(HANDLE temporary, const std::string& from, const std::string& to,
                              const std::wstring& wide, const std::wstring& native, File& held,
                              const FileStamp& expected)
    {
        Rename classic(native, true);
        Fault fault = Fault::none;
        DWORD links = 1;
        const bool replaced = retrying(
            [&] {
                Opened again = open_regular(to, GENERIC_READ, holding_share, LinkRule::refuse);
                fault = again.fault;
                bool delete_pending = false;
                std::int64_t made = -1;
                if (fault == Fault::none
                    && (again.stamp.read_only || !same_state(again.stamp, expected)
                        || !names_of(handle_of(*again.file), links, delete_pending)
                        || delete_pending || (made = made_at(handle_of(*again.file))) < 0))
                    fault = Fault::refused;
                held.reset();
                again.file.reset();
                at_moment(ReplaceMoment::holds_released);
                if (fault == Fault::none)
                    fault = alone_under_name(wide, expected, made);
                if (fault == Fault::busy) {
                    ::SetLastError(ERROR_SHARING_VIOLATION);  // tried again
                    return false;
                }
                if (fault != Fault::none) {
                    ::SetLastError(ERROR_SUCCESS);  // not to be tried again
                    return false;
                }
                at_moment(ReplaceMoment::before_rename);
                return classic.apply(temporary);
            },
            replace_briefly_refused);
        if (!replaced)
            return fault != Fault::none ? fault : last_fault();
        const Handle old = open_by_identity(wide.substr(0, wide.find_last_of(L'\\') + 1), expected);
        return old && named_elsewhere(old.get(), links, expected) ? take_back(temporary, from)
                                                                  : Fault::none;
    }

    // Takes the new file out of the name it was just given, back to its
    // temporary name `from`, where the caller removes it (or, where that
    // rename fails, marks it for deletion when its handle closes): the old
    // message was moved to another name, and must not have a returned copy
    // beside it. The rewrite has failed.
    static Fault take_back(HANDLE temporary, const std::string& from)
    {
        std::wstring native;
        bool back = native_path(from, native);
        if (back) {
            Rename rename(native, false);
            back = retrying([&] { return rename.apply(temporary); }, briefly_refused);
        }
        if (!back)
            delete_on_close(temporary);
        return Fault::refused;
    }

    void at_moment(ReplaceMoment moment) const
    {
        if (at_moment_)
            at_moment_(moment);
    }

    Fault remove(const std::string& path) override
    {
        std::wstring wide;
        if (!wide_path(path, wide))
            return last_fault();
        return retrying([&] { return ::DeleteFileW(wide.c_str()) != 0; }, briefly_refused)
                   ? Fault::none
                   : last_fault();
    }

    std::string directory_of(const std::string& path) override
    {
        const std::size_t end = path.find_last_of("\\/:");
        return end == std::string::npos ? std::string() : path.substr(0, end + 1);
    }

    void sync_directory(const std::string&) override
    {
        // Windows' file systems log every change of a name themselves.
    }

    Fault list_directory(
        const std::function<void(std::string_view name, FileKind kind)>& each) override
    {
        // Every entry, judged by its long name: a pattern such as "*.MSG"
        // would also match names like "X.MSGX" through their 8.3 short names.
        std::wstring every;
        if (!wide_path("*", every))
            return last_fault();
        WIN32_FIND_DATAW entry;
        const Search search(::FindFirstFileExW(every.c_str(), FindExInfoBasic, &entry,
                                               FindExSearchNameMatch, nullptr,
                                               FIND_FIRST_EX_LARGE_FETCH));
        if (search.get() == INVALID_HANDLE_VALUE)
            return ::GetLastError() == ERROR_FILE_NOT_FOUND ? Fault::none : last_fault();
        do {
            const std::wstring_view name = entry.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const DWORD tag =
                (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? entry.dwReserved0 : 0;
            each(utf8_from_wide(name), kind_of_attributes(entry.dwFileAttributes, tag));
        } while (::FindNextFileW(search.get(), &entry));
        return ::GetLastError() == ERROR_NO_MORE_FILES ? Fault::none : last_fault();
    }

    Fault lock_directory(File& lock, std::string&) override
    {
        std::wstring name;
        if (!wide_path(lock_file_name, name))
            return last_fault();
        Handle file;
        for (int attempt = 0; attempt < lock_pending_tries && !file; ++attempt) {
            if (attempt > 0)
                pause_for(lock_pending_pause_ms);
            const DWORD attributes = ::GetFileAttributesW(name.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES
                && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
                return Fault::not_a_file;
            // A stale lock file made read-only (by a copy from a CD, a
            // restore, a sysop's attrib +r) is the daemon's still: it is
            // made writable, to be opened and deleted like any other.
            if (attributes != INVALID_FILE_ATTRIBUTES
                && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
                ::SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
            file = Handle(::CreateFileW(
                name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                nullptr));
            const DWORD error = ::GetLastError();
            // A daemon that ends just now, or a program that still has the
            // last daemon's lock file open, leaves it for deletion until its
            // handle is gone: refused with access denied meanwhile. That is
            // waited for, a few seconds at most.
            if (!file && error != ERROR_ACCESS_DENIED && error != ERROR_DELETE_PENDING)
                break;
        }
        if (!file) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_SHARING_VIOLATION)
                return Fault::busy;
            // Still refused: the pass says so. Only a volume that can't
            // delete a file on its close has no lock.
            return error == ERROR_ACCESS_DENIED || error == ERROR_DELETE_PENDING ? Fault::refused
                                                                                 : fault_of(error);
        }
        lock = std::make_unique<WindowsFile>(std::move(file));
        return Fault::none;
    }

    std::int64_t wall_clock() override
    {
        FILETIME now;
        ::GetSystemTimePreciseAsFileTime(&now);
        return nanoseconds_since_1970(static_cast<std::int64_t>(now.dwHighDateTime) << 32
                                      | now.dwLowDateTime);
    }

    std::int64_t steady_clock() override
    {
        LARGE_INTEGER now;
        ::QueryPerformanceCounter(&now);
        const std::int64_t seconds = now.QuadPart / ticks_per_second_;
        const std::int64_t rest = now.QuadPart % ticks_per_second_;
        return seconds * 1000000000 + rest * 1000000000 / ticks_per_second_;
    }

    void sleep(std::int64_t milliseconds) override { pause_for(static_cast<DWORD>(milliseconds)); }

    std::size_t open_file_limit() override
    {
        return 16384;  // handles, which the system doesn't count as POSIX counts descriptors
    }

private:
    std::function<void(ReplaceMoment)> at_moment_;
    std::int64_t ticks_per_second_ = 1;
    bool one_step_refused_ = false;
};

}  // namespace

FileKind kind_of_attributes(std::uint32_t attributes, std::uint32_t reparse_tag)
{
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (IsReparseTagNameSurrogate(reparse_tag))
            return FileKind::link;
        if (reparse_tag == IO_REPARSE_TAG_AF_UNIX || reparse_tag == reparse_tag_lx_fifo
            || reparse_tag == reparse_tag_lx_chr || reparse_tag == reparse_tag_lx_blk)
            return FileKind::other;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return FileKind::other;
    return FileKind::regular;
}

std::unique_ptr<FileSystem> file_system_acting_at(std::function<void(ReplaceMoment)> at_moment)
{
    return std::make_unique<WindowsFileSystem>(std::move(at_moment));
}

FileSystem& system_file_system()
{
    static WindowsFileSystem file_system;
    return file_system;
}
