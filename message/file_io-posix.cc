#include "file_io.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::FILE* open_regular_file(const char* path, LinkRule links)
{
    // O_NONBLOCK keeps a fifo from holding the open up; it is cleared again
    // once the file is known to be a regular one.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (links == LinkRule::refuse)
        flags |= O_NOFOLLOW;
    const int fd = ::open(path, flags);
    if (fd < 0)
        return nullptr;

    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
        || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file)
        ::close(fd);
    return file;
}

namespace {

bool write_all(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The directory part of `path`, with its slash, or "" for a bare name.
std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void sync_directory(const std::string& directory)
{
    const int fd = ::open(directory.empty() ? "." : directory.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// Emptying the file in place and writing it anew would lose the message if
// the disk filled up or the process died half-way. Instead the new content
// goes into a temporary file in the same directory, is synced, gets the old
// file's mode and owner, and is renamed over the old name: rename replaces
// the name in one step, so the file is always wholly old or wholly new. The
// temporary name starts with a dot and doesn't end in ".MSG", so one left
// behind by a killed run is never taken for a message.
bool replace_file_content(const char* path, const void* data, std::size_t size)
{
    struct stat old_status;
    const bool exists = ::lstat(path, &old_status) == 0;
    if (!exists && errno != ENOENT)
        return false;

    if (exists) {
        if (!S_ISREG(old_status.st_mode))  // symbolic links included
            return false;
        if ((old_status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return false;  // read-only as on DOS, for root too
        // The rename needs only the directory's permission: make sure this
        // process may write the file itself, as an in-place rewrite would.
        const int probe = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0)
            return false;
        struct stat probed;
        const bool same = ::fstat(probe, &probed) == 0 && probed.st_dev == old_status.st_dev
                          && probed.st_ino == old_status.st_ino;
        ::close(probe);
        if (!same)
            return false;
    }

    const std::string directory = directory_of(path);
    std::string temporary = directory + ".rewrite-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;

    mode_t mode;
    if (exists) {
        if (old_status.st_uid != ::geteuid() || old_status.st_gid != ::getegid()) {
            if (::fchown(fd, old_status.st_uid, old_status.st_gid) != 0)
                (void)::fchown(fd, static_cast<uid_t>(-1), old_status.st_gid);
        }
        mode = old_status.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    const bool stored = ::fchmod(fd, mode) == 0
                        && write_all(fd, static_cast<const char*>(data), size)
                        && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !stored || ::rename(temporary.c_str(), path) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The new content is already safe; syncing the directory makes the new
    // name last through a power cut too. It can no longer fail the rewrite.
    sync_directory(directory);
    return true;
}
