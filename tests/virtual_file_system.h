// A file system in memory, for the tests of what the programs decide: one
// directory of files, the other programs' work on them, leases, clocks, room
// on the disk, and a fault or a power cut at any call. Every call the
// programs make is logged, so a test can check their order too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_system.h"

class VirtualFileSystem final : public FileSystem {
public:
    VirtualFileSystem();
    ~VirtualFileSystem() override;
    VirtualFileSystem(const VirtualFileSystem&) = delete;
    VirtualFileSystem& operator=(const VirtualFileSystem&) = delete;

    // --- What the other programs, and the test, do ---------------------

    // A new file under `name`, last written `age_ms` ago (an hour: at
    // rest), in the place of any file of that name. It is on the disk.
    void put(const std::string& name, std::string bytes, std::int64_t age_ms = 3600 * 1000);
    // A directory, a fifo or the like under `name`; a symbolic link to `target`.
    void put_other(const std::string& name);
    void put_link(const std::string& name, const std::string& target);
    // Writes `bytes` at `offset` of the file, in place, as the BBS marks a
    // message read. While the daemon holds the file with a lease, the write
    // waits until it lets go, as the kernel makes it wait.
    void write_in_place(const std::string& name, std::size_t offset, const std::string& bytes);
    // Another program opens the file for writing, and later closes it.
    void open_for_writing(const std::string& name);
    void close_for_writing(const std::string& name);
    void set_permissions(const std::string& name, std::uint32_t permissions);
    // Dates the file's last write `age_ms` back, as `touch -d` or a copy
    // that keeps the times does; its time of change is now.
    void set_modified(const std::string& name, std::int64_t age_ms);
    // This process may not write the file, whatever its permission bits say.
    void deny_writing(const std::string& name);
    void remove_name(const std::string& name);
    void rename(const std::string& from, const std::string& to);
    // Another daemon holds the area's lock, or lets go of it.
    void lock_by_another(bool held);
    // Another user removes the lock file, or puts a file of its own under
    // its name: the daemon's lock no longer locks the area.
    void take_lock_away();

    bool exists(const std::string& name) const;
    std::string content(const std::string& name) const;  // "" when missing
    std::uint64_t id_of(const std::string& name) const;  // 0 when missing
    std::uint32_t permissions_of(const std::string& name) const;
    std::vector<std::string> names() const;  // sorted
    std::size_t open_files() const { return open_count_; }
    bool held(const std::string& name) const;  // the daemon has the file open

    // What each name would hold after a power cut now: the names as the
    // directory last synced them (or as they are now, with `names_now`),
    // each with the data its file last had synced.
    std::map<std::string, std::string> after_power_cut(bool names_now) const;

    // --- How it behaves --------------------------------------------------

    bool leases = true;  // holds are guarded, as for the files' owner
    // The plain stamps come from a copy kept since they were last asked
    // afresh, as on a FUSE or network mount: the other programs' changes
    // show only afresh, the daemon's own at once.
    bool cached_stamps = false;
    bool can_exchange = true;  // exchange_names works
    bool can_lock = true;      // lock_directory works
    // Why lock_directory fails where it could lock, and the owner it names.
    Fault lock_refusal = Fault::none;
    std::string lock_owner;
    std::size_t open_limit = 1024;
    std::optional<std::uint64_t> room_bytes;  // for the files' data, all told
    std::optional<std::size_t> room_files;    // files that may exist at once
    std::size_t read_piece = SIZE_MAX;        // the most bytes one read gives
    // A file system that ends reads early: no read gives a byte from this
    // offset of a file on, as if the file ended there.
    std::optional<std::size_t> reads_end_at;

    struct Call {
        std::string operation;
        std::string path;
        std::size_t number;  // from 1, over every call
    };
    // Asked at every call before it is made: a fault makes the call fail.
    std::function<Fault(const Call&)> fault;
    // Called at every call before it is made: what other programs do then.
    std::function<void(const Call&)> before;
    // "operation path" of every call, in order; for the calls on an open
    // file that this process writes, the path is the file's name now.
    std::vector<std::string> log;

    std::int64_t wall = 1798000000LL * 1000000000;  // nanoseconds since 1970
    std::int64_t steady = 1000000000;
    void advance(std::int64_t milliseconds);

    // --- The primitives ---------------------------------------------------

    Opened open_to_read(const std::string& path, LinkRule links) override;
    Opened open_to_hold(const std::string& path) override;
    std::int64_t read(OpenedFile& file, void* buffer, std::size_t size) override;
    Fault stamp(OpenedFile& file, FileStamp& stamp) override;
    Fault stamp_of_name(const std::string& path, LinkRule links, FileStamp& stamp) override;
    Fault stamp_afresh(OpenedFile& file, FileStamp& stamp) override;
    Fault stamp_of_name_afresh(const std::string& path, LinkRule links, FileStamp& stamp) override;
    bool write_wanted(OpenedFile& held) override;
    bool may_write(const std::string& path, const FileStamp& stamp) override;
    Opened create_file(const std::string& path, OpenedFile* like) override;
    Fault write_whole(OpenedFile& file, const void* data, std::size_t size) override;
    void start_writeback(OpenedFile& file) override;
    Fault wait_writeback(OpenedFile& file) override;
    Fault exchange_names(const std::string& a, const std::string& b) override;
    Fault move_to_free_name(OpenedFile& file, const std::string& from,
                            const std::string& to) override;
    Fault replace_name(OpenedFile& file, const std::string& from, const std::string& to, File& held,
                       const FileStamp& expected) override;
    Fault rename_over(const std::string& from, const std::string& to) override;
    Fault remove(const std::string& path) override;
    std::string directory_of(const std::string& path) override;
    void sync_directory(const std::string& directory) override;
    Fault list_directory(
        const std::function<void(std::string_view name, FileKind kind)>& each) override;
    Fault lock_directory(File& lock, std::string& owner) override;
    bool still_locked(OpenedFile& lock) override;
    std::int64_t wall_clock() override;
    std::int64_t steady_clock() override;
    void sleep(std::int64_t milliseconds) override;
    std::size_t open_file_limit() override;

private:
    struct Node;
    class Handle;
    friend class Handle;

    Fault enter(const char* operation, const std::string& path);
    std::shared_ptr<Node> find(const std::string& name) const;
    std::string name_of(const Node& node) const;
    Fault refusal(const Node* node) const;
    std::shared_ptr<Node> make_node();
    FileStamp stamp_from(const Node& node) const;
    FileStamp kept_stamp(Node& node);
    std::shared_ptr<Node> named(const std::string& path, LinkRule links) const;
    void link(const std::string& name, std::shared_ptr<Node> node);
    void unlink(const std::string& name);
    void closed(Handle& handle);
    std::uint64_t bytes_in_use() const;
    std::size_t files_in_use() const;
    void touch(Node& node, bool content);
    void own_rename(const std::string& from, const std::string& to);

    std::map<std::string, std::shared_ptr<Node>> names_;
    std::map<std::string, std::shared_ptr<Node>> synced_names_;
    std::vector<std::shared_ptr<Node>> nodes_;
    std::uint64_t next_id_ = 100;
    std::size_t calls_ = 0;
    std::size_t open_count_ = 0;
    bool locked_by_us_ = false;
    bool locked_by_another_ = false;
    unsigned lock_file_ = 0;  // which file stands under the lock file's name
};
