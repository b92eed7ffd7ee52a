// The data syncs of a group of new files, handed to the kernel together:
// for the POSIX file system alone (file_system-posix.cc), which says where
// it uses them. How, and where it can't, is written in group_flush-posix.cc.
#pragma once

#include <cstdint>

// The data sync (as fdatasync) of one open file, queued with the others of
// its group until the first of them is waited for, which hands every queued
// one to the kernel at once. One still queued when it goes is waited for
// then, so its file may be closed after it. For one thread.
class QueuedSync {
public:
    // Queues the data sync of the open file `fd`. Empty where this process
    // can't have it queued (io_uring refused or absent, or as many in hand
    // as the ring holds): the caller syncs the file itself then.
    static QueuedSync of(int fd);

    QueuedSync() = default;
    QueuedSync(QueuedSync&& other) noexcept;
    QueuedSync& operator=(QueuedSync&& other) noexcept;
    ~QueuedSync();

    explicit operator bool() const { return slot_ != none; }

    // Waits until the file's answer has come, and empties this: 0 when its
    // data is on the disk, else the error number that fdatasync would give
    // for it (ENOSPC, EDQUOT, EIO...). A sync the kernel never took is made
    // here, with fdatasync.
    int wait() noexcept;

private:
    static constexpr unsigned none = ~0u;
    QueuedSync(int fd, unsigned slot, std::uint64_t ring);

    int fd_ = -1;
    unsigned slot_ = none;
    std::uint64_t ring_ = 0;  // which of this process's rings took it (a fork's child has its own)
};
