/*
 * Keeps a directory of files in memory, so that code written against FileSystem can meet other
 * programs' writes, failures and power cuts at chosen moments. Names lead to shared nodes, and
 * both the data and the names exist twice: as they are now and as the disk has them. What the
 * other programs do to data and names counts as on the disk at once; the primitives need
 * wait_writeback() for data and sync_directory() for names. The primitives that act on files first
 * go through enter(), which moves the clocks, logs the call, runs the test's hook and may inject a
 * fault before anything is changed.
 */
#include "virtual_file_system.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

constexpr std::int64_t nanoseconds_per_ms = 1000000;

}  // namespace

// A file apart from its names: a rename or removal leaves the node as it is, and open handles go
// on using it. Room is counted for it while `names` or `handles` is above 0.
struct VirtualFileSystem::Node {
    std::uint64_t id = 0;
    FileKind kind = FileKind::regular;
    std::string target;  // of a link
    std::string data;
    std::string synced;  // the data on the disk
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    std::uint32_t permissions = 0644;
    bool deny_writing = false;
    int names = 0;
    int handles = 0;
    int writers = 0;  // other programs' opens for writing
    int leases = 0;
    // Set when another program wants to write under a lease, and cleared when the last lease goes.
    bool lease_broken = false;
    // Writes held back by a lease; closed() runs them.
    std::vector<std::function<void()>> waiting_writes;
    std::optional<FileStamp> kept;  // with cached_stamps: what the plain stamps show
};

// An open file, counted in its node and in the file system from construction to destruction. It
// keeps a reference to the file system, which therefore must outlive it.
class VirtualFileSystem::Handle final : public OpenedFile {
public:
    Handle(VirtualFileSystem& file_system, std::shared_ptr<Node> file)
        : file_system_(file_system)
        , node(std::move(file))
    {
        ++node->handles;
        ++file_system_.open_count_;
    }
    ~Handle() override { file_system_.closed(*this); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

private:
    VirtualFileSystem& file_system_;

public:
    std::shared_ptr<Node> node;  // for the lock, one of no name
    std::size_t position = 0;
    bool leased = false;
    bool lock = false;
    unsigned lock_file = 0;  // the lock file it holds, where `lock`
};

VirtualFileSystem::VirtualFileSystem() = default;

VirtualFileSystem::~VirtualFileSystem() = default;

void VirtualFileSystem::closed(Handle& handle)
{
    --open_count_;
    Node& node = *handle.node;
    --node.handles;
    // A handle whose lock was taken away must not release a newer one: if it holds number 3 and
    // take_lock_away() has made lock_file_ 4, closing it changes nothing here.
    if (handle.lock && handle.lock_file == lock_file_)
        locked_by_us_ = false;
    if (handle.leased && --node.leases == 0) {
        // The writers that waited for the lease go on now.
        node.lease_broken = false;
        // The node's list is emptied before the first write runs, so each write is done once.
        std::vector<std::function<void()>> writes;
        writes.swap(node.waiting_writes);
        for (auto& write : writes)
            write();
    }
}

// Looks up exactly this name and follows no link; null when there is none.
std::shared_ptr<VirtualFileSystem::Node> VirtualFileSystem::find(const std::string& name) const
{
    const auto found = names_.find(name);
    return found == names_.end() ? nullptr : found->second;
}

// Searches by address. A file removed while open has no name left, and "" is then what the log
// shows for it.
std::string VirtualFileSystem::name_of(const Node& node) const
{
    for (const auto& [name, named] : names_) {
        if (named.get() == &node)
            return name;
    }
    return "";
}

// The new file has an id of its own but no name until link() gives it one; nodes_ keeps it for the
// counts of room.
std::shared_ptr<VirtualFileSystem::Node> VirtualFileSystem::make_node()
{
    auto node = std::make_shared<Node>();
    node->id = next_id_++;
    node->modified = node->changed = wall;
    nodes_.push_back(node);
    return node;
}

void VirtualFileSystem::link(const std::string& name, std::shared_ptr<Node> node)
{
    // Whatever had the name loses it first, so that its count of names stays right.
    unlink(name);
    ++node->names;
    names_[name] = std::move(node);
}

// Takes the name away only from the present names. synced_names_ still has it, so a power cut can
// bring the file back.
void VirtualFileSystem::unlink(const std::string& name)
{
    const auto found = names_.find(name);
    if (found == names_.end())
        return;
    --found->second->names;
    names_.erase(found);
}

void VirtualFileSystem::touch(Node& node, bool content)
{
    // As on POSIX, a change of name or permissions moves only the time of change, one of content
    // moves both.
    if (content)
        node.modified = wall;
    node.changed = wall;
}

std::uint64_t VirtualFileSystem::bytes_in_use() const
{
    // A file that was removed but is still open takes up room, as on a real disk.
    std::uint64_t bytes = 0;
    for (const auto& node : nodes_) {
        if (node->names > 0 || node->handles > 0)
            bytes += node->data.size();
    }
    return bytes;
}

// Counts links and the unnamed node of a held lock too, so these use up room_files as well.
std::size_t VirtualFileSystem::files_in_use() const
{
    return static_cast<std::size_t>(
        std::count_if(nodes_.begin(), nodes_.end(),
                      [](const auto& node) { return node->names > 0 || node->handles > 0; }));
}

FileStamp VirtualFileSystem::stamp_from(const Node& node) const
{
    FileStamp stamp;
    stamp.volume = 1;
    stamp.id = node.id;
    stamp.size = node.data.size();
    stamp.modified = node.modified;
    stamp.changed = node.changed;
    stamp.kind = node.kind;
    // Read-only means that nobody has a write bit: 0444 & 0222 is 0, while 0644 & 0222 leaves
    // 0200.
    stamp.read_only = (node.permissions & 0222) == 0;
    stamp.permissions = node.permissions;
    return stamp;
}

// The stamp a plain call shows: with cached_stamps, the one kept since the
// last fresh look, else the file's own.
FileStamp VirtualFileSystem::kept_stamp(Node& node)
{
    if (!cached_stamps)
        return stamp_from(node);
    // Kept at the first look and shown from then on, even after another program's write: a file
    // seen with 10 bytes and grown to 20 still shows 10 until a fresh stamp or a change by this
    // process drops it.
    if (!node.kept)
        node.kept = stamp_from(node);
    return *node.kept;
}

// --- What the other programs do ---------------------------------------

void VirtualFileSystem::put(const std::string& name, std::string bytes, std::int64_t age_ms)
{
    // A new node even where the name is taken: the name then shows another id, and handles on the
    // old file keep the old data. write_in_place() is the call that changes a file and keeps its
    // id.
    auto node = make_node();
    node->data = std::move(bytes);
    node->synced = node->data;
    // An age of 5 ms sets both times 5000000 ns before the present wall time.
    node->modified = node->changed = wall - age_ms * nanoseconds_per_ms;
    link(name, node);
    synced_names_[name] = node;
}

void VirtualFileSystem::put_other(const std::string& name)
{
    auto node = make_node();
    // Opening such a name gives Fault::not_a_file.
    node->kind = FileKind::other;
    link(name, node);
    synced_names_[name] = node;
}

void VirtualFileSystem::put_link(const std::string& name, const std::string& target)
{
    auto node = make_node();
    node->kind = FileKind::link;
    // The target is looked up as a name at each use, so it may be missing or be put later.
    node->target = target;
    link(name, node);
    synced_names_[name] = node;
}

void VirtualFileSystem::write_in_place(const std::string& name, std::size_t offset,
                                       const std::string& bytes)
{
    const auto node = find(name);
    if (!node)
        throw std::runtime_error("no file to write in place: " + name);
    // Holds the node, not the name, so a write that waits reaches the same file even if it has
    // been renamed meanwhile. Its times are those of the moment it runs.
    const auto write = [this, node, offset, bytes] {
        // A gap is filled with zeros: 3 bytes of data and 2 bytes written at offset 5 give 7
        // bytes, with zeros at 3 and 4.
        if (node->data.size() < offset + bytes.size())
            node->data.resize(offset + bytes.size(), '\0');
        node->data.replace(offset, bytes.size(), bytes);
        node->synced = node->data;
        touch(*node, true);
    };
    // With a lease on the file the content stays as it is until closed() sees the last lease go;
    // write_wanted() tells the holder meanwhile.
    if (node->leases > 0) {
        node->lease_broken = true;
        node->waiting_writes.push_back(write);
    } else {
        write();
    }
}

void VirtualFileSystem::open_for_writing(const std::string& name)
{
    const auto node = find(name);
    if (!node)
        throw std::runtime_error("no file to open for writing: " + name);
    // While this count is above 0, open_to_hold() answers busy if leases are on.
    ++node->writers;
    if (node->leases > 0)
        node->lease_broken = true;
}

void VirtualFileSystem::close_for_writing(const std::string& name)
{
    // The name is looked up again, so it must still lead to the file that open_for_writing()
    // counted.
    if (const auto node = find(name))
        --node->writers;
}

void VirtualFileSystem::set_permissions(const std::string& name, std::uint32_t permissions)
{
    const auto node = find(name);
    if (!node)
        throw std::runtime_error("no file to change: " + name);
    node->permissions = permissions;
    touch(*node, false);
}

void VirtualFileSystem::set_modified(const std::string& name, std::int64_t age_ms)
{
    const auto node = find(name);
    if (!node)
        throw std::runtime_error("no file to date: " + name);
    node->modified = wall - age_ms * nanoseconds_per_ms;
    // The time of change can't be set back, as on POSIX: an old `modified` comes with a `changed`
    // of now.
    node->changed = wall;
}

// Affects the answer of may_write() alone; the other calls don't look at it.
void VirtualFileSystem::deny_writing(const std::string& name)
{
    if (const auto node = find(name))
        node->deny_writing = true;
}

void VirtualFileSystem::remove_name(const std::string& name)
{
    unlink(name);
    synced_names_.erase(name);
}

void VirtualFileSystem::rename(const std::string& from, const std::string& to)
{
    const auto node = find(from);
    if (!node)
        throw std::runtime_error("no file to rename: " + from);
    unlink(from);
    link(to, node);
    // The kept stamp stays, since this is another program's doing: with cached_stamps a plain
    // stamp doesn't show the rename.
    touch(*node, false);
    synced_names_.erase(from);
    synced_names_[to] = node;
}

void VirtualFileSystem::lock_by_another(bool held)
{
    locked_by_another_ = held;
}

void VirtualFileSystem::take_lock_away()
{
    // The new number makes still_locked() false for the old handle, while lock_directory() can
    // give out a new lock.
    ++lock_file_;
    locked_by_us_ = false;
}

bool VirtualFileSystem::exists(const std::string& name) const
{
    return find(name) != nullptr;
}

// Gives "" for a missing file as for an empty one; exists() tells them apart.
std::string VirtualFileSystem::content(const std::string& name) const
{
    const auto node = find(name);
    return node ? node->data : std::string();
}

std::uint64_t VirtualFileSystem::id_of(const std::string& name) const
{
    const auto node = find(name);
    return node ? node->id : 0;
}

bool VirtualFileSystem::held(const std::string& name) const
{
    const auto node = find(name);
    return node && node->handles > 0;
}

std::uint32_t VirtualFileSystem::permissions_of(const std::string& name) const
{
    const auto node = find(name);
    return node ? node->permissions : 0;
}

std::vector<std::string> VirtualFileSystem::names() const
{
    std::vector<std::string> all;
    for (const auto& [name, node] : names_)
        all.push_back(name);
    return all;
}

// What a restart would find: each name with the data last synced. With `names_now` the present
// names count as having reached the disk, else those last synced. If a new file is written and
// exchanged with "A" without any sync, `true` shows "A" empty and `false` shows its old content.
std::map<std::string, std::string> VirtualFileSystem::after_power_cut(bool names_now) const
{
    std::map<std::string, std::string> disk;
    for (const auto& [name, node] : names_now ? names_ : synced_names_)
        disk[name] = node->synced;
    return disk;
}

void VirtualFileSystem::advance(std::int64_t milliseconds)
{
    wall += milliseconds * nanoseconds_per_ms;
    steady += milliseconds * nanoseconds_per_ms;
}

// --- The primitives -----------------------------------------------------

// Every call takes a microsecond, so no two writes share a time.
Fault VirtualFileSystem::enter(const char* operation, const std::string& path)
{
    wall += 1000;
    steady += 1000;
    // The calls are numbered through all operations, so a test can pick one by its place in the
    // run.
    const Call call{operation, path, ++calls_};
    log.push_back(std::string(operation) + " " + path);
    // The hook runs before the primitive looks at any file, so what it changes is already seen by
    // this very call.
    if (before)
        before(call);
    return fault ? fault(call) : Fault::none;
}

// Why the file of `node` can't be opened, if it can't.
Fault VirtualFileSystem::refusal(const Node* node) const
{
    // The order decides which fault is told: a missing name is reported as missing even when no
    // more files may be opened.
    if (!node)
        return Fault::missing;
    if (node->kind != FileKind::regular)
        return Fault::not_a_file;
    if (open_count_ >= open_limit)
        return Fault::exhausted;
    return Fault::none;
}

FileSystem::Opened VirtualFileSystem::open_to_read(const std::string& path, LinkRule links)
{
    Opened opened;
    if ((opened.fault = enter("open_to_read", path)) != Fault::none)
        return opened;
    auto node = find(path);
    // One step only: a link that leads to another link is refused as not a file, and so is any
    // link when links aren't followed.
    if (node && node->kind == FileKind::link && links == LinkRule::follow)
        node = find(node->target);
    if ((opened.fault = refusal(node.get())) == Fault::none) {
        opened.stamp = kept_stamp(*node);
        opened.file = std::make_unique<Handle>(*this, node);
    }
    return opened;
}

FileSystem::Opened VirtualFileSystem::open_to_hold(const std::string& path)
{
    Opened opened;
    if ((opened.fault = enter("open_to_hold", path)) != Fault::none)
        return opened;
    const auto node = find(path);
    if ((opened.fault = refusal(node.get())) != Fault::none)
        return opened;
    // Like a read lease on Linux, this one isn't given while another program has the file open for
    // writing.
    if (leases && node->writers > 0) {
        opened.fault = Fault::busy;
    } else {
        auto handle = std::make_unique<Handle>(*this, node);
        if (leases) {
            // Both go together: closed() lowers the count only for a handle marked as leased.
            handle->leased = true;
            ++node->leases;
        }
        opened.guarded = leases;
        opened.stamp = kept_stamp(*node);
        opened.file = std::move(handle);
    }
    return opened;
}

std::int64_t VirtualFileSystem::read(OpenedFile& file, void* buffer, std::size_t size)
{
    auto& handle = static_cast<Handle&>(file);
    if (enter("read", "") != Fault::none)
        return -1;
    const std::string& data = handle.node->data;
    const std::size_t end = std::min(data.size(), reads_end_at.value_or(SIZE_MAX));
    // Reads can come in pieces and end early: with 10 bytes of data, reads_end_at 8, read_piece 2
    // and position 5, the calls return 2, then 1, then 0.
    const std::size_t got =
        handle.position < end ? std::min({size, end - handle.position, read_piece}) : 0;
    std::memcpy(buffer, data.data() + handle.position, got);
    handle.position += got;
    return static_cast<std::int64_t>(got);
}

Fault VirtualFileSystem::stamp(OpenedFile& file, FileStamp& stamp)
{
    if (const Fault fault_now = enter("stamp", ""); fault_now != Fault::none)
        return fault_now;
    // Goes by the open file and not by a name, so it follows the file through renames and removal.
    stamp = kept_stamp(*static_cast<Handle&>(file).node);
    return Fault::none;
}

std::shared_ptr<VirtualFileSystem::Node> VirtualFileSystem::named(const std::string& path,
                                                                  LinkRule links) const
{
    auto node = find(path);
    // A link whose target is missing gives null, which the callers report as missing.
    if (node && node->kind == FileKind::link && links == LinkRule::follow)
        node = find(node->target);
    return node;
}

Fault VirtualFileSystem::stamp_of_name(const std::string& path, LinkRule links, FileStamp& stamp)
{
    if (const Fault fault_now = enter("stamp_of_name", path); fault_now != Fault::none)
        return fault_now;
    const auto node = named(path, links);
    if (!node)
        return Fault::missing;
    stamp = kept_stamp(*node);
    return Fault::none;
}

Fault VirtualFileSystem::stamp_afresh(OpenedFile& file, FileStamp& stamp)
{
    if (const Fault fault_now = enter("stamp_afresh", ""); fault_now != Fault::none)
        return fault_now;
    Node& node = *static_cast<Handle&>(file).node;
    // The fresh stamp is kept in its turn, so later plain calls show it too.
    node.kept.reset();
    stamp = kept_stamp(node);
    return Fault::none;
}

Fault VirtualFileSystem::stamp_of_name_afresh(const std::string& path, LinkRule links,
                                              FileStamp& stamp)
{
    if (const Fault fault_now = enter("stamp_of_name_afresh", path); fault_now != Fault::none)
        return fault_now;
    const auto node = named(path, links);
    if (!node)
        return Fault::missing;
    node->kept.reset();
    stamp = kept_stamp(*node);
    return Fault::none;
}

bool VirtualFileSystem::write_wanted(OpenedFile& held)
{
    enter("write_wanted", "");
    // Stays true until the last lease on the file is closed, even if the other program has closed
    // it by then.
    return static_cast<Handle&>(held).node->lease_broken;
}

bool VirtualFileSystem::may_write(const std::string& path, const FileStamp&)
{
    enter("may_write", path);
    const auto node = find(path);
    // The permission bits play no part here, and a missing file may not be written.
    return node && !node->deny_writing;
}

FileSystem::Opened VirtualFileSystem::create_file(const std::string& path, OpenedFile* like)
{
    Opened opened;
    if ((opened.fault = enter("create_file", path)) != Fault::none)
        return opened;
    // Any kind of entry takes the name, a link too, and it is not followed.
    if (find(path)) {
        opened.fault = Fault::exists;
    } else if (open_count_ >= open_limit || (room_files && files_in_use() >= *room_files)) {
        opened.fault = Fault::exhausted;
    } else {
        auto node = make_node();
        if (like)
            node->permissions = static_cast<Handle*>(like)->node->permissions;
        // Only a present name so far: before sync_directory() a power cut can lose the whole file.
        link(path, node);
        opened.stamp = stamp_from(*node);
        opened.file = std::make_unique<Handle>(*this, node);
    }
    return opened;
}

Fault VirtualFileSystem::write_whole(OpenedFile& file, const void* data, std::size_t size)
{
    auto& handle = static_cast<Handle&>(file);
    if (const Fault fault_now = enter("write_whole", name_of(*handle.node));
        fault_now != Fault::none)
        return fault_now;
    Node& node = *handle.node;
    // The file's old data makes room for the new. With room for 100, 90 in use, 30 of them this
    // file's, and 50 to write, 110 is too much: 40 bytes are written and the disk is full.
    if (room_bytes && bytes_in_use() - node.data.size() + size > *room_bytes) {
        // As a real disk does: what fitted was written.
        const std::uint64_t room = *room_bytes - (bytes_in_use() - node.data.size());
        node.data.assign(static_cast<const char*>(data), static_cast<std::size_t>(room));
        touch(node, true);
        node.kept.reset();
        return Fault::exhausted;
    }
    // Replaces the content whatever the handle's position, and leaves `synced` alone: the new data
    // isn't on the disk before wait_writeback().
    node.data.assign(static_cast<const char*>(data), size);
    touch(node, true);
    node.kept.reset();  // a change of its own: what was kept of it goes
    return Fault::none;
}

void VirtualFileSystem::start_writeback(OpenedFile& file)
{
    // Leaves a mark in the log and nothing more; data whose writeback was only started is still
    // lost in a power cut.
    enter("start_writeback", name_of(*static_cast<Handle&>(file).node));
}

Fault VirtualFileSystem::wait_writeback(OpenedFile& file)
{
    auto& handle = static_cast<Handle&>(file);
    if (const Fault fault_now = enter("wait_writeback", name_of(*handle.node));
        fault_now != Fault::none)
        return fault_now;
    // The one primitive that brings data to the disk. An injected fault returns before this, and
    // the disk keeps the old data.
    handle.node->synced = handle.node->data;
    return Fault::none;
}

// This process gives the file `from` the name `to`, in the place of any
// file there.
void VirtualFileSystem::own_rename(const std::string& from, const std::string& to)
{
    // The callers have made sure that `from` exists; the node is used below without a check.
    const auto node = find(from);
    unlink(from);
    link(to, node);
    touch(*node, false);
    node->kept.reset();
}

Fault VirtualFileSystem::exchange_names(const std::string& a, const std::string& b)
{
    if (const Fault fault_now = enter("exchange_names", a + " " + b); fault_now != Fault::none)
        return fault_now;
    if (!can_exchange)
        return Fault::unsupported;
    const auto first = find(a);
    const auto second = find(b);
    if (!first || !second)
        return Fault::missing;
    // Each file still has as many names as before, so the map is changed directly, without link()
    // and unlink(). Neither name is missing at any moment.
    names_[a] = second;
    names_[b] = first;
    touch(*first, false);
    first->kept.reset();
    touch(*second, false);
    second->kept.reset();
    return Fault::none;
}

Fault VirtualFileSystem::move_to_free_name(OpenedFile&, const std::string& from,
                                           const std::string& to)
{
    if (const Fault fault_now = enter("move_to_free_name", from + " " + to);
        fault_now != Fault::none)
        return fault_now;
    const auto node = find(from);
    if (!node)
        return Fault::missing;
    // Unlike replace_name() and rename_over(), this one leaves a file at `to` alone.
    if (find(to))
        return Fault::exists;
    own_rename(from, to);
    return Fault::none;
}

Fault VirtualFileSystem::replace_name(OpenedFile&, const std::string& from, const std::string& to,
                                      File&, const FileStamp&)
{
    if (const Fault fault_now = enter("replace_name", from + " " + to); fault_now != Fault::none)
        return fault_now;
    const auto node = find(from);
    if (!node)
        return Fault::missing;
    // Works even where can_exchange is false, and doesn't need a file at `to`.
    own_rename(from, to);
    return Fault::none;
}

Fault VirtualFileSystem::rename_over(const std::string& from, const std::string& to)
{
    if (const Fault fault_now = enter("rename_over", from + " " + to); fault_now != Fault::none)
        return fault_now;
    // Depends on the same switch as exchange_names(), so a test turns both off together.
    if (!can_exchange)
        return Fault::unsupported;
    const auto node = find(from);
    if (!node)
        return Fault::missing;
    own_rename(from, to);
    return Fault::none;
}

Fault VirtualFileSystem::remove(const std::string& path)
{
    if (const Fault fault_now = enter("remove", path); fault_now != Fault::none)
        return fault_now;
    if (!find(path))
        return Fault::missing;
    // The data stays with any open handle and goes on taking up room until that is closed.
    unlink(path);
    return Fault::none;
}

std::string VirtualFileSystem::directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    // Keeps the slash: "a/b.txt" gives "a/", and "b.txt" gives "".
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void VirtualFileSystem::sync_directory(const std::string& directory)
{
    if (enter("sync_directory", directory) != Fault::none)
        return;
    // All names reach the disk together, whatever directory was asked for. After an injected fault
    // they stay unsynced, and the caller isn't told.
    synced_names_ = names_;
}

Fault VirtualFileSystem::list_directory(
    const std::function<void(std::string_view name, FileKind kind)>& each)
{
    if (const Fault fault_now = enter("list_directory", ""); fault_now != Fault::none)
        return fault_now;
    // A copy: the caller may act on the names as they come.
    const auto listed = names_;
    for (const auto& [name, node] : listed) {
        // A name with a slash lies in a subdirectory and isn't listed.
        if (name.find('/') == std::string::npos)
            each(name, node->kind);
    }
    return Fault::none;
}

Fault VirtualFileSystem::lock_directory(File& lock, std::string& owner)
{
    if (const Fault fault_now = enter("lock_directory", ""); fault_now != Fault::none)
        return fault_now;
    if (!can_lock)
        return Fault::unsupported;
    // Only this refusal names an owner; for the others `owner` is left as it was.
    if (lock_refusal != Fault::none) {
        owner = lock_owner;
        return lock_refusal;
    }
    if (locked_by_another_ || locked_by_us_)
        return Fault::busy;
    if (open_count_ >= open_limit)
        return Fault::exhausted;
    // The lock is an open file without a name: it counts towards open_limit but never shows up in
    // names().
    auto handle = std::make_unique<Handle>(*this, make_node());
    handle->lock = true;
    // Remembers which lock file this is, for still_locked() and closed() to compare.
    handle->lock_file = lock_file_;
    locked_by_us_ = true;
    lock = std::move(handle);
    return Fault::none;
}

bool VirtualFileSystem::still_locked(OpenedFile& lock)
{
    enter("still_locked", "");
    return static_cast<Handle&>(lock).lock_file == lock_file_;
}

std::int64_t VirtualFileSystem::wall_clock()
{
    // Reading a clock is no logged call and moves no time, so two readings in a row are equal.
    return wall;
}

std::int64_t VirtualFileSystem::steady_clock()
{
    return steady;
}

void VirtualFileSystem::sleep(std::int64_t milliseconds)
{
    // Returns at once. The hook runs before the time passes, and sleep(5) moves both clocks by
    // 5001000 ns, the microsecond of the call included.
    enter("sleep", std::to_string(milliseconds));
    advance(milliseconds);
}

std::size_t VirtualFileSystem::open_file_limit()
{
    // The same number at which opening and creating files begin to fail as exhausted.
    return open_limit;
}
