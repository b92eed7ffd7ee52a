// Syncing a group of new files at once
// ------------------------------------
// Each rewrite's new file must be on the disk before it takes the message's
// name, and the area finishes its rewrites in groups so that one wait of
// the disk serves many. fdatasync serves one file: called for each file of
// a group in turn, each call waits for the disk (a journal commit, a flush
// of its cache) for little more than its own file. syncfs would serve the
// group in one wait, but it waits for every other program's unwritten data
// on that file system too, and can't say which file failed. So the group's
// data syncs go to the kernel in one io_uring submission (IORING_OP_FSYNC
// with IORING_FSYNC_DATASYNC), which runs them side by side on its own
// workers: the file system serves them with a commit or two for all, each
// completion is its own file's answer, as fdatasync would give it, and no
// other program's data is waited for. The caller has started every file's
// writeback before (sync_file_range), so the workers mostly wait: measured,
// that is faster and costs less CPU than workers that each start their own.
//
// - One ring per process, set up at the first sync, with room for the
//   largest group of the area (64); a sync beyond that is the caller's to
//   make. A child of a fork sets up its own: two processes on one ring
//   would take each other's answers.
// - Where io_uring is refused or absent, as its first setup says (ENOSYS on
//   an old kernel; EPERM where kernel.io_uring_disabled or a seccomp filter
//   forbids it, as a systemd unit's SystemCallErrorNumber=EPERM does;
//   EINVAL, ENOMEM, or any other refusal), nothing is queued for the rest
//   of the process and the caller syncs each file itself. Only a want of
//   descriptors (EMFILE, ENFILE) is asked again at the next sync.
// - A sync that the kernel never took (the submission refused; ECANCELED,
//   where it had no worker to run it) is made here with fdatasync, whose
//   answer is then exact. One that it took but whose answer can't be had
//   (the wait refused) is EIO: a later fdatasync might not report an error
//   that the lost answer did, so that rewrite fails and its message stays
//   as it was. After such a refusal the ring is given up.
// - Every file stays open until its sync is answered (QueuedSync waits
//   before it goes), so no queued sync can reach another file that took a
//   closed one's descriptor.

#include "group_flush-posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include <linux/io_uring.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr unsigned ring_entries = 64;
constexpr unsigned no_slot = ~0u;

int data_sync(int fd)
{
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

// The words of the rings that the kernel reads and writes.
unsigned acquire(unsigned* word)
{
    return std::atomic_ref<unsigned>(*word).load(std::memory_order_acquire);
}

void release(unsigned* word, unsigned value)
{
    std::atomic_ref<unsigned>(*word).store(value, std::memory_order_release);
}

long enter(int ring, unsigned to_submit, unsigned min_complete)
{
    return ::syscall(__NR_io_uring_enter, ring, to_submit, min_complete, IORING_ENTER_GETEVENTS,
                     nullptr, 0);
}

// The process's ring, and what it knows of each sync it was given.
class Ring {
public:
    static Ring& instance() { return the_ring; }

    // Which ring of the process this is: a fork's child counts anew.
    std::uint64_t generation() const { return generation_; }

    // A slot for the sync of `fd`, queued; no_slot where none can be had.
    unsigned queue(int fd)
    {
        if (stage_ == Stage::untried)
            set_up();
        if (stage_ != Stage::ready)
            return no_slot;
        const Slot* free = std::find_if(std::begin(slots_), std::end(slots_),
                                        [](const Slot& s) { return s.state == State::free; });
        if (free == std::end(slots_))
            return no_slot;
        const auto slot = static_cast<unsigned>(free - std::begin(slots_));
        const unsigned position = tail_ & sq_mask_;
        io_uring_sqe& entry = sqes_[position];
        std::memset(&entry, 0, sizeof entry);
        entry.opcode = IORING_OP_FSYNC;
        entry.fd = fd;
        entry.fsync_flags = IORING_FSYNC_DATASYNC;
        entry.user_data = slot;
        sq_array_[position] = position;
        order_[position] = slot;
        release(sq_tail_, ++tail_);
        slots_[slot] = {State::queued, fd, 0};
        ++queued_;
        return slot;
    }

    int wait(unsigned slot)
    {
        while (slots_[slot].state != State::answered)
            hand_over();
        const int error = slots_[slot].error;
        slots_[slot] = {};
        return error;
    }

    // In the child of a fork: the parent's ring stays the parent's.
    void leave_to_parent()
    {
        take_down();
        for (Slot& slot : slots_)
            slot = {};
        queued_ = taken_ = 0;
        stage_ = Stage::untried;
        ++generation_;
    }

private:
    enum class Stage : unsigned char { untried, ready, refused };
    enum class State : unsigned char { free, queued, taken, answered };
    struct Slot {
        State state = State::free;
        int fd = -1;
        int error = 0;
    };

    void set_up()
    {
        io_uring_params params{};
        const long ring = ::syscall(__NR_io_uring_setup, ring_entries, &params);
        if (ring < 0) {
            stage_ = errno == EMFILE || errno == ENFILE ? Stage::untried : Stage::refused;
            return;
        }
        fd_ = static_cast<int>(ring);
        if (params.sq_entries != ring_entries) {
            take_down();
            stage_ = Stage::refused;
            return;
        }
        sq_size_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
        cq_size_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
        const bool one_map = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
        if (one_map)
            sq_size_ = cq_size_ = std::max(sq_size_, cq_size_);
        sqes_size_ = params.sq_entries * sizeof(io_uring_sqe);
        sq_map_ = map(sq_size_, IORING_OFF_SQ_RING);
        cq_map_ = one_map ? sq_map_ : map(cq_size_, IORING_OFF_CQ_RING);
        void* sqes = map(sqes_size_, IORING_OFF_SQES);
        if (sq_map_ == MAP_FAILED || cq_map_ == MAP_FAILED || sqes == MAP_FAILED) {
            if (sqes != MAP_FAILED)
                ::munmap(sqes, sqes_size_);
            take_down();
            stage_ = Stage::refused;
            return;
        }
        sqes_ = static_cast<io_uring_sqe*>(sqes);
        char* sq = static_cast<char*>(sq_map_);
        char* cq = static_cast<char*>(cq_map_);
        sq_head_ = reinterpret_cast<unsigned*>(sq + params.sq_off.head);
        sq_tail_ = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
        sq_mask_ = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
        sq_array_ = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
        cq_head_ = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
        cq_tail_ = reinterpret_cast<unsigned*>(cq + params.cq_off.tail);
        cq_mask_ = *reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
        cqes_ = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);
        tail_ = taken_up_to_ = acquire(sq_tail_);
        stage_ = Stage::ready;
        if (!fork_handled_) {
            fork_handled_ = true;
            ::pthread_atfork(nullptr, nullptr, [] { the_ring.leave_to_parent(); });
        }
    }

    void* map(std::size_t size, off_t part) const
    {
        return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, part);
    }

    void take_down()
    {
        if (sqes_)
            ::munmap(sqes_, sqes_size_);
        if (cq_map_ && cq_map_ != MAP_FAILED && cq_map_ != sq_map_)
            ::munmap(cq_map_, cq_size_);
        if (sq_map_ && sq_map_ != MAP_FAILED)
            ::munmap(sq_map_, sq_size_);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        sq_map_ = cq_map_ = nullptr;
        sqes_ = nullptr;
    }

    // Hands every queued sync to the kernel and waits for every answer
    // outstanding, in one call; a signal may cut the wait short.
    void hand_over()
    {
        const long entered = enter(fd_, queued_, queued_ + taken_);
        const int error = entered < 0 ? errno : 0;
        note_taken();
        collect();
        if ((entered > 0 || queued_ == 0) && error == 0)
            return;
        if (error != EINTR)
            give_up();
    }

    // The syncs that the kernel has taken from the queue since last seen.
    void note_taken()
    {
        for (const unsigned head = acquire(sq_head_); taken_up_to_ != head; ++taken_up_to_) {
            slots_[order_[taken_up_to_ & sq_mask_]].state = State::taken;
            --queued_;
            ++taken_;
        }
    }

    void collect()
    {
        unsigned head = *cq_head_;
        for (const unsigned tail = acquire(cq_tail_); head != tail; ++head) {
            const io_uring_cqe& answer = cqes_[head & cq_mask_];
            if (answer.user_data >= ring_entries)
                continue;
            Slot& slot = slots_[answer.user_data];
            if (slot.state != State::taken)
                continue;
            slot.error = answer.res == -ECANCELED ? data_sync(slot.fd) : -answer.res;
            slot.state = State::answered;
            --taken_;
        }
        release(cq_head_, head);
    }

    // The kernel refused the ring: what it didn't take is synced here, and
    // what it took is waited for once more, or failed.
    void give_up()
    {
        tail_ = taken_up_to_;
        release(sq_tail_, tail_);
        for (Slot& slot : slots_) {
            if (slot.state == State::queued)
                slot = {State::answered, slot.fd, data_sync(slot.fd)};
        }
        queued_ = 0;
        while (taken_ > 0) {
            const long waited = enter(fd_, 0, taken_);
            const int error = waited < 0 ? errno : 0;
            collect();
            if (error != 0 && error != EINTR)
                break;
        }
        for (Slot& slot : slots_) {
            if (slot.state == State::taken)
                slot = {State::answered, slot.fd, EIO};
        }
        taken_ = 0;
        take_down();
        stage_ = Stage::refused;
    }

    // No destructor: the kernel takes the ring down when the process ends,
    // and a file closed on the way out may still wait for its sync.
    static Ring the_ring;

    Stage stage_ = Stage::untried;
    int fd_ = -1;
    void* sq_map_ = nullptr;
    void* cq_map_ = nullptr;
    io_uring_sqe* sqes_ = nullptr;
    std::size_t sq_size_ = 0;
    std::size_t cq_size_ = 0;
    std::size_t sqes_size_ = 0;
    unsigned* sq_head_ = nullptr;
    unsigned* sq_tail_ = nullptr;
    unsigned* sq_array_ = nullptr;
    unsigned sq_mask_ = 0;
    unsigned* cq_head_ = nullptr;
    unsigned* cq_tail_ = nullptr;
    io_uring_cqe* cqes_ = nullptr;
    unsigned cq_mask_ = 0;
    unsigned tail_ = 0;         // the queue's end, as this process wrote it
    unsigned taken_up_to_ = 0;  // the queue's start, as the kernel last took from it
    unsigned queued_ = 0;       // written, not yet taken
    unsigned taken_ = 0;        // taken, not yet answered
    Slot slots_[ring_entries] = {};
    unsigned order_[ring_entries] = {};  // the slot of each entry of the queue
    std::uint64_t generation_ = 1;
    bool fork_handled_ = false;
};

constinit Ring Ring::the_ring;

}  // namespace

QueuedSync::QueuedSync(int fd, unsigned slot, std::uint64_t ring)
    : fd_(fd)
    , slot_(slot)
    , ring_(ring)
{
}

QueuedSync QueuedSync::of(int fd)
{
    Ring& ring = Ring::instance();
    const unsigned slot = ring.queue(fd);
    return slot == no_slot ? QueuedSync() : QueuedSync(fd, slot, ring.generation());
}

QueuedSync::QueuedSync(QueuedSync&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , slot_(std::exchange(other.slot_, none))
    , ring_(other.ring_)
{
}

QueuedSync& QueuedSync::operator=(QueuedSync&& other) noexcept
{
    if (this != &other) {
        if (*this)
            (void)wait();
        fd_ = std::exchange(other.fd_, -1);
        slot_ = std::exchange(other.slot_, none);
        ring_ = other.ring_;
    }
    return *this;
}

QueuedSync::~QueuedSync()
{
    if (*this)
        (void)wait();
}

int QueuedSync::wait() noexcept
{
    if (!*this)
        return EBADF;
    Ring& ring = Ring::instance();
    // One queued before a fork, in the child: its own sync, here.
    const int error = ring_ == ring.generation() ? ring.wait(slot_) : data_sync(fd_);
    fd_ = -1;
    slot_ = none;
    return error;
}
