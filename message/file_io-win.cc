// The file system on Windows.
//
// Sharing the message area with the other programs of the BBS
// -----------------------------------------------------------
// The mailer and the tosser write new messages into the area while the
// daemon runs, the BBS marks a message read by writing its header in place,
// and any of them may remove a message. The daemon never writes a message
// file in place: it writes the new content into a temporary file beside it
// and puts that in place of the old one. Windows tells who has a file open
// through the sharing mode that every open states, and that is what keeps
// the others' work from being lost:
//
// 1. The daemon opens a message to read it with a sharing mode that lets
//    others read and delete it but not write it. While another program has
//    the file open for writing that open fails with a sharing violation: the
//    message is still being written, so it is not read and is left for the
//    next run (HoldOutcome::being_written).
// 2. The daemon keeps that handle until the message is released or
//    replaced, so from the read on no other program can open the file for
//    writing: its open fails, as when any other program holds the file.
//    The content can't change under the daemon's handle.
// 3. The handle is opened with the right to delete, so the daemon can move
//    exactly the file it read, whatever has become of its name. Before the
//    replacement the daemon checks that the name still leads to that file,
//    unchanged (identity, size, times of last write and last change): a
//    message renamed, replaced or removed since the read is not rewritten.
// 4. The replacement gives the new file, by its handle, the message's name
//    in place of the old file in one step, with POSIX semantics (Windows 10
//    and later, NTFS): the name is never without a file, and the old file,
//    still held, goes when the daemon closes it. Where that is not to be
//    had, the old file is moved aside by its handle, to a second temporary
//    name, then the new file, by its handle too, to the message's name,
//    refusing to replace anything that stands there: if another program
//    created a file under the name in between, that file stays, the old
//    message gets its name back where it can, and the rewrite fails. Only
//    then is the old file deleted, by its handle, and the hold ends.
// 5. A program that holds a message open without delete sharing (a reader
//    of its own kind) lets the daemon read it but not move it: the daemon
//    then opens it without the right to delete, and its rewrite fails with
//    the file as it was.
//
// The daemon groups its rewrites: it queues up to a few dozen new contents
// in their temporary files, keeping each message held, then flushes them
// all and moves each in as above, so a program that wants to write a queued
// message finds it held until the group is done (a fraction of a second).
//
// Why neither ReplaceFile nor MoveFileEx: both act on names, so between the
// daemon's check and the call another program can put a different file
// under the name, and each has traps of its own. ReplaceFile leaves no file
// at all under the name after one of its documented failures
// (ERROR_UNABLE_TO_MOVE_REPLACEMENT without a backup name), fails under wine
// for a bare name without a backslash, and on a link deletes the link's
// target. MoveFileEx with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
// on a link replaced only the link, and it replaces whatever file stands
// under the name at the moment of the call. Renaming by handle
// (SetFileInformationByHandle) moves exactly the new file that was written
// and flushed. With POSIX semantics it replaces the name in one step, right
// after the check that the name still leads to the file that was read; the
// few microseconds between the two are what remains exposed. The fallback
// without them never overwrites a name that another program took, at the
// price of a moment in which the message has no name at all: a program that
// opens it in that moment finds nothing, and a crash in that moment leaves
// the message under the second temporary name.
//
// A reparse point (a symbolic link, a junction) under a message's name is
// never written through and never replaced; a file with the read-only
// attribute is read-only, as on DOS, for an administrator too. The new
// content is flushed to the disk (FlushFileBuffers) before it takes the old
// one's place, so after a crash the name holds the old content or the new
// one, whole (but for the fallback's moment without a name, above). Names
// longer than MAX_PATH are passed on in their \\?\ form.

#include "file_io.h"

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// Bits of a file's attributes that make it anything but an ordinary file.
constexpr DWORD not_a_file_attributes =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;

// The attributes that a rewritten message keeps.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN
                                  | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Others may read a held message and remove it, but not write it.
constexpr DWORD holding_share = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD any_share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The message file read last, between its read and its rewrites.
struct HeldFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string path;       // as given to read_and_hold
    bool may_move = false;  // opened with the right to delete
    FileStamp stamp;        // the file as it was read, or as the daemon wrote it
};
HeldFile held;

std::wstring widen(const std::string& text)
{
    if (text.empty())
        return {};
    const int length =
        ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    return wide;
}

// The full form of `path`, with backslashes only, or "" when there is none.
std::wstring full_path(const std::wstring& path)
{
    if (path.empty())
        return {};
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

bool starts_with(const std::wstring& text, const wchar_t* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The name to hand to the wide functions: as given while it is short, and
// in the \\?\ form, which has no length limit, when it is long. "" when the
// name can't be converted: it then names nothing.
std::wstring wide_path(const char* path)
{
    std::wstring wide = widen(path);
    if (wide.size() < MAX_PATH - 12 || starts_with(wide, L"\\\\?\\"))
        return wide;
    std::wstring full = full_path(wide);
    if (full.empty() || starts_with(full, L"\\\\.\\"))
        return full;
    if (starts_with(full, L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The name of a file for a move by handle: the full path in the form that
// the system takes below the Win32 names.
std::wstring native_name(const std::wstring& path)
{
    std::wstring full = starts_with(path, L"\\\\?\\") ? path.substr(4) : full_path(path);
    if (full.empty())
        return {};
    if (starts_with(full, L"UNC\\"))
        return L"\\??\\" + full;
    if (starts_with(full, L"\\\\"))
        return L"\\??\\UNC\\" + full.substr(2);
    return L"\\??\\" + full;
}

HANDLE open_path(const char* path, DWORD access, DWORD share, DWORD flags)
{
    const std::wstring wide = wide_path(path);
    if (wide.empty()) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

// An ordinary file on a disk: not a directory, device, pipe or reparse point.
bool is_regular(HANDLE file, BY_HANDLE_FILE_INFORMATION& info)
{
    return ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info)
           && (info.dwFileAttributes & not_a_file_attributes) == 0;
}

bool fill_stamp(HANDLE file, FileStamp& stamp)
{
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!::GetFileInformationByHandle(file, &info)
        || !::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
        return false;
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.id = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    stamp.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    stamp.modified = basic.LastWriteTime.QuadPart;  // 100 ns units
    stamp.changed = basic.ChangeTime.QuadPart;
    return true;
}

// Another program has deleted the file: it goes when the last handle on it
// closes.
bool delete_pending(HANDLE file)
{
    FILE_STANDARD_INFO standard;
    return !::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)
           || standard.DeletePending;
}

bool same_file(const FileStamp& a, const FileStamp& b)
{
    return a.volume == b.volume && a.id == b.id;
}

// The stamp of what the name `path` leads to itself, a link not followed.
bool stamp_of_name(const char* path, FileStamp& stamp)
{
    const HANDLE file = open_path(path, FILE_READ_ATTRIBUTES, any_share,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool stamped = fill_stamp(file, stamp);
    ::CloseHandle(file);
    return stamped;
}

// Gives the open file the name `path` (in its native form), never
// replacing a file of that name.
bool move_by_handle(HANDLE file, const std::wstring& name)
{
    if (name.empty())
        return false;
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> bytes(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(bytes.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(rename->FileName, name.data(), name_bytes);
    return ::SetFileInformationByHandle(file, FileRenameInfo, rename,
                                        static_cast<DWORD>(bytes.size()))
           != 0;
}

// Gives the open file the name `name` in place of the file that stands
// there, in one step, as a POSIX rename does: at no moment is the name
// without a file. Windows 10 and later on NTFS; elsewhere false with
// ERROR_INVALID_PARAMETER or the like, and nothing changed.
bool replace_by_handle(HANDLE file, const std::wstring& name)
{
    if (name.empty())
        return false;
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> bytes(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(bytes.data());
    // Windows' own numbers, which the headers declare only for newer
    // targets: the class FileRenameInfoEx, and the flags REPLACE_IF_EXISTS
    // and POSIX_SEMANTICS, which take the place of ReplaceIfExists.
    constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    constexpr DWORD flags = 0x1 | 0x2;
    std::memcpy(bytes.data(), &flags, sizeof flags);
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(rename->FileName, name.data(), name_bytes);
    return ::SetFileInformationByHandle(file, rename_info_ex, rename,
                                        static_cast<DWORD>(bytes.size()))
           != 0;
}

// Marks the open file for deletion; it goes when its last handle closes.
bool delete_by_handle(HANDLE file)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)
           != 0;
}

bool write_all(HANDLE file, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(file, bytes, chunk, &written, nullptr) || written == 0)
            return false;
        bytes += written;
        size -= written;
    }
    return true;
}

// The directory part of `path`, with its separator, or "" for a bare name.
std::wstring directory_of(const std::wstring& path)
{
    const std::size_t end = path.find_last_of(L"\\/:");
    return end == std::wstring::npos ? std::wstring() : path.substr(0, end + 1);
}

// A fresh name in `directory` for a temporary file. It starts with a dot
// and doesn't end in ".MSG", so a file left by a killed run is never taken
// for a message.
std::wstring temporary_name(const std::wstring& directory)
{
    static std::uint64_t state = static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32
                                 ^ static_cast<std::uint64_t>(std::time(nullptr));
    static const wchar_t letters[] =
        L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::uint64_t bits = state >> 16;
    std::wstring name = directory + L".rewrite-";
    for (int i = 0; i < 6; ++i, bits /= 62)
        name += letters[bits % 62];
    return name;
}

// Creates a new temporary file in `directory`, held like a message: others
// may read it, nobody else may write it.
HANDLE create_temporary(const std::wstring& directory, DWORD attributes, std::wstring& name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporary_name(directory);
        const HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                          holding_share, nullptr, CREATE_NEW, attributes, nullptr);
        if (file != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS)
            return file;
    }
    return INVALID_HANDLE_VALUE;
}

void discard(HANDLE file)
{
    delete_by_handle(file);
    ::CloseHandle(file);
}

// One rewrite: the old file held, the new content in its temporary file.
struct Replacement {
    std::string path;                          // as the caller gave it
    std::wstring wide;                         // as the wide functions take it
    bool exists = false;                       // a file under `path` is being replaced
    HANDLE old_file = INVALID_HANDLE_VALUE;    // with the right to delete; writers kept out
    FileStamp old_stamp;                       // the old file when it was checked
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;  // for the new file
    std::wstring temporary;
    HANDLE new_file = INVALID_HANDLE_VALUE;  // written; flushed before its move
};

// The daemon's rewrites that wait for their flush, in the order they came.
std::vector<Replacement> queued;

// The file at `path` may be replaced: an ordinary file without the
// read-only attribute that nobody writes, or none at all. With `guarded`,
// the held message, and also the very file that was read, unchanged, still
// under its name. On true, r.old_file holds the old file (the held handle
// itself when guarded).
bool check_replaceable(Replacement& r, const char* path, bool guarded)
{
    r.path = path;
    r.wide = wide_path(path);
    if (r.wide.empty())
        return false;
    if (guarded) {
        FileStamp named;
        FileStamp now;
        if (!held.may_move || !stamp_of_name(path, named) || !same_file(named, held.stamp)
            || !fill_stamp(held.handle, now) || !(now == held.stamp) || delete_pending(held.handle))
            return false;
        r.old_file = held.handle;
        r.old_stamp = held.stamp;
    } else {
        r.old_file = ::CreateFileW(
            r.wide.c_str(), GENERIC_READ | DELETE, holding_share, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (r.old_file == INVALID_HANDLE_VALUE) {
            // Anything but a missing file: being written, held without
            // delete sharing, or access refused.
            return ::GetLastError() == ERROR_FILE_NOT_FOUND;
        }
    }
    r.exists = true;
    BY_HANDLE_FILE_INFORMATION info;
    if (!is_regular(r.old_file, info) || (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        || !fill_stamp(r.old_file, r.old_stamp)) {
        if (!guarded)
            ::CloseHandle(r.old_file);
        r.old_file = INVALID_HANDLE_VALUE;
        return false;  // a directory, device, link, or read-only as on DOS
    }
    if (info.dwFileAttributes & kept_attributes)
        r.attributes = info.dwFileAttributes & kept_attributes;
    return true;
}

void close_old(Replacement& r)
{
    if (r.old_file != INVALID_HANDLE_VALUE)
        ::CloseHandle(r.old_file);
    r.old_file = INVALID_HANDLE_VALUE;
}

void remove_temporary(Replacement& r)
{
    if (r.new_file != INVALID_HANDLE_VALUE)
        discard(r.new_file);
    r.new_file = INVALID_HANDLE_VALUE;
    r.temporary.clear();
}

bool write_temporary(Replacement& r, const void* data, std::size_t size)
{
    r.new_file = create_temporary(directory_of(r.wide), r.attributes, r.temporary);
    if (r.new_file == INVALID_HANDLE_VALUE)
        return false;
    if (!write_all(r.new_file, static_cast<const char*>(data), size)) {
        remove_temporary(r);
        return false;
    }
    return true;
}

bool sync_temporary(Replacement& r)
{
    if (::FlushFileBuffers(r.new_file))
        return true;
    remove_temporary(r);
    return false;
}

// Puts the flushed temporary file in the place of r.path, by the protocol
// above. On false, r.path holds what it held, or what another program put
// there, and the temporary file is gone.
bool swap_in(Replacement& r)
{
    const std::wstring message_name = native_name(r.wide);
    if (r.exists) {
        // Still the file that was checked, under its name and unchanged.
        FileStamp named;
        FileStamp now;
        if (!stamp_of_name(r.path.c_str(), named) || !same_file(named, r.old_stamp)
            || !fill_stamp(r.old_file, now) || !(now == r.old_stamp)
            || delete_pending(r.old_file)) {
            remove_temporary(r);
            return false;
        }
        if (replace_by_handle(r.new_file, message_name)) {
            // The old file lost its name in the same step; it goes when the
            // daemon closes it.
            ::CloseHandle(r.new_file);
            r.new_file = INVALID_HANDLE_VALUE;
            r.temporary.clear();
            return true;
        }
        const DWORD why = ::GetLastError();
        if (why != ERROR_INVALID_PARAMETER && why != ERROR_NOT_SUPPORTED
            && why != ERROR_INVALID_FUNCTION && why != ERROR_CALL_NOT_IMPLEMENTED) {
            remove_temporary(r);  // held without delete sharing, or access refused
            return false;
        }
        // A system that can't replace in one step: the old file aside by its
        // handle, then the new one in.
        const std::wstring aside = native_name(temporary_name(directory_of(r.wide)));
        if (!move_by_handle(r.old_file, aside)) {
            remove_temporary(r);
            return false;
        }
        if (!move_by_handle(r.new_file, message_name)) {
            // Another program created a file under the name meanwhile: its
            // file stays. The old message gets its name back if it is free.
            move_by_handle(r.old_file, message_name);
            remove_temporary(r);
            return false;
        }
        delete_by_handle(r.old_file);  // gone when its handle closes
    } else if (!move_by_handle(r.new_file, message_name)) {
        remove_temporary(r);  // never over a file created meanwhile
        return false;
    }
    ::CloseHandle(r.new_file);
    r.new_file = INVALID_HANDLE_VALUE;
    r.temporary.clear();
    return true;
}

}  // namespace

void prepare_file_io()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    // A drive without its disk fails like a missing file instead of asking
    // the operator in a window.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::FILE* open_regular_file(const char* path, LinkRule links)
{
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (links == LinkRule::refuse)
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE file = open_path(path, GENERIC_READ, any_share, flags);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    if (!is_regular(file, info)) {
        ::CloseHandle(file);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(fd, "rb");
    if (!stream)
        ::_close(fd);
    return stream;
}

FileHandle open_for_reading(const char* path)
{
    const HANDLE file = open_path(path, GENERIC_READ, any_share, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return no_file;
    BY_HANDLE_FILE_INFORMATION info;
    if (!is_regular(file, info)) {
        ::CloseHandle(file);
        return no_file;
    }
    return reinterpret_cast<FileHandle>(file);
}

std::int64_t read_some(FileHandle file, void* buffer, std::size_t size)
{
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD got = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a FileHandle is the HANDLE as an integer
    if (!::ReadFile(reinterpret_cast<HANDLE>(file), buffer, chunk, &got, nullptr))
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}

bool stamp_of(FileHandle file, FileStamp& stamp)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a FileHandle is the HANDLE as an integer
    return fill_stamp(reinterpret_cast<HANDLE>(file), stamp);
}

bool stamp_of_path(const char* path, FileStamp& stamp)
{
    const HANDLE file =
        open_path(path, FILE_READ_ATTRIBUTES, any_share, FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool stamped = fill_stamp(file, stamp);
    ::CloseHandle(file);
    return stamped;
}

void close_file(FileHandle file)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a FileHandle is the HANDLE as an integer
    ::CloseHandle(reinterpret_cast<HANDLE>(file));
}

HoldOutcome read_and_hold(const char* path, void* buffer, std::size_t size, std::size_t& got)
{
    release_held_file();
    prepare_file_io();
    // Backup semantics opens a directory too, so that it is told apart from
    // a file that can't be opened.
    const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    bool may_move = true;
    HANDLE file = open_path(path, GENERIC_READ | DELETE, holding_share, flags);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
        // Either a writer, or a program that holds the file without delete
        // sharing: without the right to delete, only a writer still stands
        // in the way.
        may_move = false;
        file = open_path(path, GENERIC_READ, holding_share, flags);
    }
    if (file == INVALID_HANDLE_VALUE) {
        return ::GetLastError() == ERROR_SHARING_VIOLATION ? HoldOutcome::being_written
                                                           : HoldOutcome::cannot_open;
    }
    BY_HANDLE_FILE_INFORMATION info;
    FileStamp stamp;
    if (!is_regular(file, info) || !fill_stamp(file, stamp)) {
        ::CloseHandle(file);
        return HoldOutcome::not_a_file;
    }

    // One request for the whole buffer; a read error ends it like the end
    // of the file.
    got = 0;
    while (got < size) {
        const std::int64_t n = read_some(reinterpret_cast<FileHandle>(file),
                                         static_cast<char*>(buffer) + got, size - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    held.handle = file;
    held.path = path;
    held.may_move = may_move;
    held.stamp = stamp;
    return HoldOutcome::held;
}

void release_held_file()
{
    if (held.handle == INVALID_HANDLE_VALUE)
        return;
    ::CloseHandle(held.handle);  // writers may open the file again
    held.handle = INVALID_HANDLE_VALUE;
    held.may_move = false;
}

bool replace_file_content(const char* path, const void* data, std::size_t size)
{
    prepare_file_io();
    Replacement r;
    const bool guarded = held.handle != INVALID_HANDLE_VALUE && held.path == path;
    if (!check_replaceable(r, path, guarded))
        return false;
    const bool stored = write_temporary(r, data, size) && sync_temporary(r) && swap_in(r);
    if (!guarded)
        close_old(r);
    else if (stored)
        release_held_file();  // what it guarded is gone
    return stored;
}

unsigned queue_replacement(const char* path, const void* data, std::size_t size)
{
    prepare_file_io();
    if (held.handle == INVALID_HANDLE_VALUE && !queued.empty() && queued.back().path == path) {
        // The message queued last, rewritten again: the newer content takes
        // the place of the queued one.
        Replacement& last = queued.back();
        Replacement newer;
        newer.path = last.path;
        newer.wide = last.wide;
        newer.attributes = last.attributes;
        if (!write_temporary(newer, data, size))
            return 0;
        remove_temporary(last);
        last.temporary = newer.temporary;
        last.new_file = newer.new_file;
        return static_cast<unsigned>(queued.size());
    }

    Replacement r;
    const bool guarded = held.handle != INVALID_HANDLE_VALUE && held.path == path;
    if (!check_replaceable(r, path, guarded))
        return 0;
    if (!write_temporary(r, data, size)) {
        if (!guarded)
            close_old(r);
        return 0;
    }
    if (guarded) {
        // The queue holds the message from now on, keeping writers out.
        held.handle = INVALID_HANDLE_VALUE;
        held.may_move = false;
    }
    queued.push_back(std::move(r));
    return static_cast<unsigned>(queued.size());
}

void finish_queued_replacements(const std::function<void(unsigned, bool)>& outcome)
{
    // Every temporary file is flushed first, one after the other; only then
    // does any of them take a message's name.
    std::vector<char> synced(queued.size());
    for (std::size_t i = 0; i < queued.size(); ++i)
        synced[i] = sync_temporary(queued[i]);
    for (std::size_t i = 0; i < queued.size(); ++i) {
        Replacement& r = queued[i];
        const bool stored = synced[i] && swap_in(r);
        close_old(r);  // lets a program that wants to write it go on
        outcome(static_cast<unsigned>(i + 1), stored);
    }
    queued.clear();
}

void finish_rewrites()
{
    // Windows has no call that makes the names of a directory last on the
    // disk: its file systems log every move of a name themselves.
}
