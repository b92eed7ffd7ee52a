// The data syncs of a group handed to the kernel together, on real files:
// each file gets its own answer, the ring never takes more than it holds, a
// sync dropped unanswered is still waited for, one the kernel cancels is
// made all the same, and a child of a fork has a ring of its own. Where
// io_uring is refused the file system syncs each file itself:
// tests/sync_order_test.cc runs the daemon both ways.

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "group_flush-posix.h"
#include "support.h"

namespace {

// An open file of `kind`: a regular file with data to sync, or a pipe,
// which has no data sync at all (EINVAL).
class SyncTarget {
public:
    enum Kind { regular, pipe };

    SyncTarget(const TempDir& dir, Kind kind, int number)
    {
        if (kind == pipe) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) == 0) {
                fd_ = ends[0];
                other_ = ends[1];
            }
        } else {
            const std::string path = dir / ("file" + std::to_string(number));
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            const std::string data(8192, static_cast<char>('a' + number % 26));
            if (fd_ >= 0 && ::write(fd_, data.data(), data.size()) != 8192) {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }
    ~SyncTarget()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (other_ >= 0)
            ::close(other_);
    }
    SyncTarget(SyncTarget&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
        , other_(std::exchange(other.other_, -1))
    {
    }
    SyncTarget& operator=(SyncTarget&&) = delete;

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int other_ = -1;
};

// Whether this process may have syncs queued at all; the tests below need
// the ring.
bool ring_here()
{
    TempDir dir;
    const SyncTarget file(dir, SyncTarget::regular, 0);
    QueuedSync sync = QueuedSync::of(file.fd());
    return static_cast<bool>(sync) && sync.wait() == 0;
}

TEST(GroupFlush, EachFileGetsItsOwnAnswer)
{
    if (!ring_here())
        GTEST_SKIP() << "io_uring is refused here";
    TempDir dir;
    const SyncTarget::Kind kinds[] = {SyncTarget::regular, SyncTarget::pipe, SyncTarget::regular,
                                      SyncTarget::regular, SyncTarget::pipe, SyncTarget::regular};
    std::vector<SyncTarget> files;
    std::vector<QueuedSync> syncs;
    for (const SyncTarget::Kind kind : kinds) {
        files.emplace_back(dir, kind, static_cast<int>(files.size()));
        ASSERT_GE(files.back().fd(), 0);
    }
    for (const SyncTarget& file : files) {
        syncs.push_back(QueuedSync::of(file.fd()));
        ASSERT_TRUE(syncs.back());
    }
    // Waited for in another order than queued: the first wait hands all of
    // them over, and each answer stays its file's.
    const std::size_t order[] = {3, 1, 0, 5, 4, 2};
    for (const std::size_t i : order) {
        SCOPED_TRACE(i);
        EXPECT_EQ(syncs[i].wait(), kinds[i] == SyncTarget::pipe ? EINVAL : 0);
        EXPECT_FALSE(syncs[i]);
    }
}

TEST(GroupFlush, NoMoreThanTheRingHoldsAndDroppedSyncsAreWaitedFor)
{
    if (!ring_here())
        GTEST_SKIP() << "io_uring is refused here";
    TempDir dir;
    std::vector<SyncTarget> files;
    for (int i = 0; i < 70; ++i) {
        files.emplace_back(dir, i % 2 == 0 ? SyncTarget::regular : SyncTarget::pipe, i);
        ASSERT_GE(files.back().fd(), 0);
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<QueuedSync> syncs;
        for (const SyncTarget& file : files)
            syncs.push_back(QueuedSync::of(file.fd()));
        // The ring holds 64: the rest are for the caller to sync.
        for (std::size_t i = 0; i < syncs.size(); ++i)
            EXPECT_EQ(static_cast<bool>(syncs[i]), i < 64) << i;
        if (round == 0)
            continue;  // dropped unanswered: each waits as it goes
        for (std::size_t i = 0; i < 64; ++i)
            EXPECT_EQ(syncs[i].wait(), i % 2 == 0 ? 0 : EINVAL) << i;
    }
}

TEST(GroupFlush, SyncsTheKernelHasNoWorkerForAreMadeHere)
{
    if (!ring_here())
        GTEST_SKIP() << "io_uring is refused here";
    TempDir dir;
    // A user at the limit of its processes: the kernel can start no worker
    // for the ring and cancels the syncs it took (ECANCELED), which must
    // then be made all the same. Root has no such limit.
    const int status = in_child(
        [&] {
            const rlimit none{0, 0};
            if (::setrlimit(RLIMIT_NPROC, &none) != 0)
                return 10;
            std::vector<SyncTarget> files;
            std::vector<QueuedSync> syncs;
            for (int i = 0; i < 3; ++i) {
                files.emplace_back(dir, SyncTarget::regular, i);
                if (files.back().fd() < 0)
                    return 11;
                syncs.push_back(QueuedSync::of(files.back().fd()));
            }
            for (QueuedSync& sync : syncs) {
                if (!sync || sync.wait() != 0)
                    return 12;
            }
            return 0;
        },
        running_as_root());
    EXPECT_EQ(status, 0);
}

TEST(GroupFlush, AChildOfAForkHasARingOfItsOwn)
{
    if (!ring_here())
        GTEST_SKIP() << "io_uring is refused here";
    TempDir dir;
    // All in a child, so that a ring shared by mistake, which would leave a
    // wait without its answer, ends in the alarm rather than a hang.
    const int status = in_child([&] {
        ::alarm(20);
        const SyncTarget pipe(dir, SyncTarget::pipe, 0);
        const SyncTarget file(dir, SyncTarget::regular, 1);
        QueuedSync parents = QueuedSync::of(pipe.fd());
        if (!parents)
            return 10;
        const int child = in_child([&] {
            QueuedSync own = QueuedSync::of(file.fd());
            if (!own || own.wait() != 0)
                return 11;
            // The parent's, as the child sees it: its own sync of that file.
            return parents.wait() == EINVAL ? 0 : 12;
        });
        if (child != 0)
            return child;
        return parents.wait() == EINVAL ? 0 : 13;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
