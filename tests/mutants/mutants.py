# The faults that run.py puts into the code, one at a time: (name, file,
# the exact text, what it becomes). Those that no test can catch are marked
# at their line with why: a moment no test can make, or a change that the
# code around it makes come to the same.
P = "platform/file_system-posix.cc"
A = "area/message_area.cc"
U = "daemon/user_file.cc"
G = "platform/group_flush-posix.cc"
MUTANTS = [
 # the POSIX primitives
 ("posix: no fdatasync", P, "return ::fdatasync(made.fd) == 0 ? Fault::none : fault_of(errno);", "return Fault::none;"),
 ("posix: the ring's answer ignored", P, "            return fault_of(made.sync.wait());", "            return (void)made.sync.wait(), Fault::none;"),
 ("posix: no group flush", P, "        made.sync = QueuedSync::of(made.fd);\n", ""),
 ("posix: no directory sync", P, "        ::fsync(fd);\n", ""),
 ("posix: exchange is a plain rename", P, "if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)", "if (::rename(a.c_str(), b.c_str()) == 0)"),
 ("posix: blocking flock", P, "::flock(fd, LOCK_EX | LOCK_NB)", "::flock(fd, LOCK_EX)"),
 ("posix: ENOSPC not exhausted", P, "    case ENOSPC:\n", ""),
 ("posix: EDQUOT not exhausted", P, "    case EDQUOT:\n", ""),
 ("posix: EMFILE not exhausted", P, "    case EMFILE:\n", ""),
 ("posix: no writeback start", P, "(void)::sync_file_range(made.fd, 0, 0, SYNC_FILE_RANGE_WRITE);", ""),
 ("posix: no lease", P, "if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {", "if (false) {"),
 ("posix: write never wanted", P, "return ::fcntl(descriptor(held), F_GETLEASE) != F_RDLCK;", "(void)held; return false;"),
 ("posix: hold follows links", P, "open_regular(locked_area_, path, O_RDONLY | O_NONBLOCK, LinkRule::refuse)", "open_regular(locked_area_, path, O_RDONLY | O_NONBLOCK, LinkRule::follow)"),
 ("posix: every file system guards", P, "            opened.guarded = leases_guard(locked_area_, fd, posix(*opened.file).status.st_dev);", "            opened.guarded = true;"),
 ("posix: the area's file system's answer serves any device", P, "    const bool in_area = area.lock && device == area.device;", "    const bool in_area = area.lock != nullptr;"),
 ("posix: attributes not copied", P, "            opened.fault = copy_attributes(descriptor(*like), attributes, fd);", "            opened.fault = Fault::none;"),
 ("posix: made with the message's mode though it has attributes", P, "like && attributes.empty() && made_like(path, model)", "like && made_like(path, model)"),
 ("posix: made with the message's mode under a default ACL", P, "        return !*area.has_default_acl;", "        return true;"),
 ("posix: made with the message's mode for another owner", P, "if (!in_locked_area(area, path) || model.st_uid != user()", "if (!in_locked_area(area, path)"),
 ("posix: made with the message's mode for another group", P, "            || model.st_gid != area.group_of_new_files || (model.st_mode & 07000) != 0)", "            || (model.st_mode & 07000) != 0)"),
 ("posix: a new file's group taken from the area without its set-group-ID bit", P, "(area.st_mode & S_ISGID) ? area.st_gid : group()", "area.st_gid"),
 ("posix: what the umask took is not given back", P, "        if (made_as_message) {\n            // What the umask took, it gets back.\n            if ((mode & umask_) != 0 && ::fchmod(fd, mode) != 0)\n                opened.fault = fault_of(errno);\n        } else", "        if (made_as_message) {\n        } else"),
 ("posix: inherited ACL kept", P, "    else if (::fremovexattr(to, access_acl) != 0 && errno != ENODATA && errno != ENOTSUP)", "    else if (false)"),
 ("posix: attribute that doesn't fit dropped", P, "            && (is_acl || !not_this_ones_to_copy(errno)))\n            return fault_of(errno);\n    }", "            && is_acl)\n            return fault_of(errno);\n    }"),
 ("posix: no look before the open", P, "        Fault fault = look_at(place, status);", "        Fault fault = ::fstat(place, &status) == 0 ? Fault::none : fault_of(errno);"),
 ("posix: opened by name after the look", P, "            fd = ::open(by_descriptor, flags);", "            fd = ::open(path, flags | (follow ? 0 : O_NOFOLLOW));"),
 ("posix: an area that its group may write taken for the daemon's alone", P, "                                     && (area.st_mode & (S_IWGRP | S_IWOTH)) == 0;", "                                     && (area.st_mode & S_IWOTH) == 0;"),
 ("posix: a mount's shown rights taken for the far side's", P, "known.names_ours_alone = known.leases_guard &&", "known.names_ours_alone = true &&"),
 ("posix: another user's area taken for the daemon's alone", P, "known.leases_guard && (area.st_uid == uid || area.st_uid == 0)\n", "known.leases_guard\n"),
 ("posix: an own name's file not looked at", P, "    const Fault fault = look_at(fd, status);", "    const Fault fault = ::fstat(fd, &status) == 0 ? Fault::none : fault_of(errno);"),
 ("posix: an own name's link followed", P, "    fd = ::open(path, flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);", "    fd = ::open(path, flags | O_NOCTTY | O_CLOEXEC);"),
 ("posix: the kept user file used whatever its name leads to", P, "                && status.st_dev == kept.device && status.st_ino == kept.inode) {", "                ) {"),
 ("posix: the user file kept where a far side writes it", P, "        if (leases_guard(locked_area_, file.fd, file.status.st_dev)) {\n            kept.fd", "        if (true) {\n            kept.fd"),
 ("posix: a kept file read on from where it was", P, "::pread(open.fd, buffer, size, static_cast<off_t>(open.offset));", "::read(open.fd, buffer, size);"),
 ("posix: stamps afresh from the cache", P, "flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS", "flags, STATX_BASIC_STATS"),
 ("posix: temporary made with the message's mode", P, "                              like && !made_as_message ? 0 : mode);", "                              mode);"),
 ("posix: new file 0644", P, "const mode_t mode = like ? model.st_mode & 07777 : 0666 & ~umask_;", "const mode_t mode = 0644;"),
 ("posix: no chown", P, "            if (model.st_uid != user() || model.st_gid != group()) {", "            if (false) {"),
 ("posix: free name by rename", P, "if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)", "if (::rename(from.c_str(), to.c_str()) == 0)"),
 ("posix: no truncate of a rewritten temporary", P, "if (made.length > size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)", "if (false)"),
 ("posix: readdir error ignored", P, "return errno == 0 ? Fault::none : fault_of(errno);", "return Fault::none;"),
 ("posix: may_write always", P, "return uid == 0 || (stamp.owner == uid", "return true || (stamp.owner == uid"),
 ("posix: read-only by owner bit only", P, "stamp.read_only = (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;", "stamp.read_only = (status.st_mode & S_IWUSR) == 0;"),
 ("posix: lock follows links", P, "O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,", "O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,"),
 ("posix: any lock file owner", P, "            if (status.st_nlink != 1 || (!ours && uid != 0)) {", "            if (false) {"),
 ("posix: root takes no lock file over", P, "            if (status.st_nlink != 1 || (!ours && uid != 0)) {", "            if (status.st_nlink != 1 || !ours) {"),
 ("posix: the area's owner leaves another's lock file", P, "                if (uid != 0 && uid == area.st_uid)\n                    return remove_lock_file(status);\n", ""),
 ("posix: lock name not checked after flock", P, "        if (!file->names_this_file())\n            return Fault::missing;\n", ""),
 ("posix: lock file kept", P, "        if (held && names_this_file())\n            ::unlink(lock_file_name);\n", ""),
 ("posix: root's lock file kept root's", P, "            if (uid == 0 && (!made || area.st_uid != 0))\n                (void)::fchown(fd, area.st_uid, area.st_gid);\n", ""),
 ("posix: time of change from the last write", P, "stamp.changed = nanoseconds(status.st_ctim);", "stamp.changed = nanoseconds(status.st_mtim);"),
 ("posix: time of last write to the second", P, "stamp.modified = nanoseconds(status.st_mtim);", "stamp.modified = static_cast<std::int64_t>(status.st_mtime) * 1000000000;"),
 ("posix: times without their nanoseconds", P, "return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;", "return static_cast<std::int64_t>(time.tv_sec) * 1000000000;"),
 ("posix: owner may write by its group's bit", P, "|| (stamp.owner == uid && (stamp.permissions & S_IWUSR))", "|| (stamp.owner == uid && (stamp.permissions & (S_IWUSR | S_IWGRP)))"),
 ("posix: owner and group given only when both differ", P, "if (model.st_uid != user() || model.st_gid != group())", "if (model.st_uid != user() && model.st_gid != group())"),
 ("posix: group not given alone", P, "(void)::fchown(fd, static_cast<uid_t>(-1), model.st_gid);", "(void)0;"),
 ("posix: no extended attributes is a failure", P, "            return errno == ENOTSUP;", "            return false;"),
 ("posix: no ACL to remove is a failure", P, "&& errno != ENODATA && errno != ENOTSUP)", "&& errno != ENODATA)"),
 ("posix: an open that meets a lease is no busy", P, "    case EWOULDBLOCK:\n        return Fault::busy;\n", ""),
 ("posix: stale lock file left open to others", P, "        if (!made && (status.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)\n            return fault_of(errno);\n", ""),
 ("posix: lock file with a second name used", P, "            if (status.st_nlink != 1 || (!ours && uid != 0)) {", "            if (!ours && uid != 0) {"),
 ("posix: lock file's owner not named", P, "                // Another user's, which this one may not open.\n                owner = user_name(status.st_uid);\n", "                // Another user's, which this one may not open.\n"),
 # the group's syncs in one submission
 ("flush: answers not read", G, "slot.error = answer.res == -ECANCELED ? data_sync(slot.fd) : -answer.res;", "slot.error = 0;"),
 ("flush: a cancelled sync taken as its answer", G, "slot.error = answer.res == -ECANCELED ? data_sync(slot.fd) : -answer.res;", "slot.error = -answer.res;"),
 ("flush: more than the ring holds", G, "        if (free == std::end(slots_))\n            return no_slot;\n", ""),
 ("flush: a dropped sync not waited for", G, "QueuedSync::~QueuedSync()\n{\n    if (*this)\n        (void)wait();\n}", "QueuedSync::~QueuedSync() {}"),
 ("flush: a fork's child on the parent's ring", G, "            ::pthread_atfork(nullptr, nullptr, [] { the_ring.leave_to_parent(); });\n", ""),
 ("flush: a refusal asked again", G, "stage_ = errno == EMFILE || errno == ENFILE ? Stage::untried : Stage::refused;", "stage_ = Stage::untried;"),
 # the area's protocol
 ("area: swap check by content stamp", A, "           && same_state(now, held.as_read) && !now.read_only", "           && same_content(now, held.as_read) && !now.read_only"),
 ("area: unguarded checks from the cache", A, "                        : file_system_.stamp_of_name_afresh(path, LinkRule::refuse, stamp);", "                        : file_system_.stamp_of_name(path, LinkRule::refuse, stamp);"),
 ("area: lock not asked before the swap", A, "    if (lock_ && !lock_taken_away_ && !file_system_.still_locked(*lock_))\n        lock_taken_away_ = true;\n", ""),
 ("area: unguarded hold kept at the replace", A, "            held.file.reset();\n            if (!still_as_read(member))\n                return Fate::failed;\n", ""),
 ("area: other program's version not put back", A, "        if (file_system_.rename_over(member.kept_as, member.path) == Fault::none)\n            return Fate::failed;\n", ""),
 ("area: other program's version not kept", A, "        keep_other_version(member);\n", ""),
 ("area: swap check skips read-only", A, "same_state(now, held.as_read) && !now.read_only", "same_state(now, held.as_read)"),
 ("area: swap check skips may_write", A, "           && file_system_.may_write(member.path, now);", "           ;"),
 ("area: a temporary file for a message read read-only", A, "(added->held->guarded ? writable_as_read(*added) : still_as_read(*added))", "(added->held->guarded || still_as_read(*added))"),
 ("area: swap check skipped", A, "    if (!still_as_read(member))\n        return Fate::failed;\n    switch", "    switch"),
 ("area: after exchange identity only", A, "            && same_content(displaced, held.as_read)\n", "            && same_file(displaced, held.as_read)\n"),
 ("area: after exchange no write_wanted", A, "            && !(held.guarded && file_system_.write_wanted(*held.file));", ";"),
 ("area: no swap back", A, "        if (file_system_.exchange_names(temporary.name(), member.path) == Fault::none)\n            return Fate::failed;", "        temporary.keep();\n        return Fate::failed;"),
 ("area: unguarded fresh file read", A, "    if (!opened.guarded\n        && file_system_.wall_clock() - opened.stamp.modified < settle_ms * nanoseconds_per_ms) {", "    if (false) {"),
 ("area: no stamp after read", A, "        if (file_system_.stamp_afresh(*opened.file, after) != Fault::none\n            || !(after == opened.stamp)) {", "        if (false) {"),
 ("area: short read accepted", A, "    if (got < expected) {\n        outcome = HoldOutcome::cannot_open;", "    if (false) {\n        outcome = HoldOutcome::cannot_open;"),
 ("area: read error as end", A, "        if (n < 0) {\n            outcome = HoldOutcome::cannot_open;\n            return true;\n        }\n        if (n == 0)", "        if (n <= 0)"),
 ("area: no retry alone when out of room at write", A, "if (fault == Fault::exhausted && group_.size() > (added ? 0 : 1)) {", "if (false) {"),
 ("area: out of room at sync a plain failure", A, "        if (fault == Fault::exhausted)\n            out_of_room.push_back(member.get());\n", ""),
 ("area: a failed sync fails the whole group", A, "        member->written = fault == Fault::none;\n    }", "        member->written = fault == Fault::none;\n        if (fault == Fault::failed)\n            for (auto& other : finishing)\n                other->written = false;\n    }"),
 ("area: writeback not started", A, "        if (member->written)\n            file_system_.start_writeback(member->temporary.file());\n", ""),
 ("area: no finish-and-retry at the hold", A, "        finish_rewrites();\n        if (!hold_once(path, held, buffer, size, got, outcome))\n            outcome = HoldOutcome::cannot_open;", "        outcome = HoldOutcome::cannot_open;"),
 ("area: no finish-and-retry at take_hold", A, "    if (opened.fault == Fault::exhausted) {\n        finish_rewrites();\n        opened = file_system_.open_to_hold(path);\n    }\n", ""),
 ("area: group ignores the open-file limit", A, "    return std::clamp<std::size_t>(room / files_per_rewrite, 1, MessageArea::largest_group);", "    (void)room; return MessageArea::largest_group;"),
 ("area: group never old", A, "           || (!group_.empty()\n               && file_system_.steady_clock() - group_started_\n                      >= longest_wait_ms * nanoseconds_per_ms);", "           ;"),
 ("area: plain line doesn't wait", A, "    waiting_.push_back({std::move(line), 0, false, {}});\n    flush_lines();", "    console_.print(line);"),
 ("area: temporary names by length", A, "           && name.substr(0, temporary_prefix.size()) == temporary_prefix\n           && name.find_first_not_of(letters, temporary_prefix.size()) == std::string_view::npos;", "           && name.substr(0, temporary_prefix.size()) == temporary_prefix;"),
 ("area: stale removed without lock", A, "    if (!lock_)\n        return;\n    std::vector<std::string> stale;", "    std::vector<std::string> stale;"),
 ("area: no wait for the lock", A, "        if (file_system_.steady_clock() >= deadline)\n            return Lock::timed_out;", "        return Lock::timed_out;"),
 ("area: reads don't see waiting rewrites", A, "    return std::any_of(group_.begin(), group_.end(), [&](const auto& member) {", "    return false && std::any_of(group_.begin(), group_.end(), [&](const auto& member) {"),
 ("area: no directory sync at the end", A, "    finish_rewrites();\n    for (const std::string& directory : unsynced_directories_)\n        file_system_.sync_directory(directory);", "    finish_rewrites();\n    for (const std::string& directory : unsynced_directories_)\n        (void)directory;"),
 ("area: let go while waiting does nothing", A, "    if (held_ && held_->path == current_) {\n        current_expected_ = held_->as_read;\n        held_.reset();\n    }", ""),
 ("area: later rewrite doesn't check the earlier one's result", A, "    if (path == current_ && current_expected_ && !same_content(opened.stamp, *current_expected_))\n        return false;", ""),
 ("area: a message removed while let go is made anew", A, "if (opened.fault == Fault::missing && !(path == current_ && current_expected_))", "if (opened.fault == Fault::missing)"),
 # the look-up
 ("lookup: not checked unchanged", U, "            file_system.stamp_of_name(userFilePath, LinkRule::follow, after) == Fault::none\n            && after == opened.stamp;", "            file_system.stamp_of_name(userFilePath, LinkRule::follow, after) == Fault::none;"),
 ("lookup: the open file looked at, not the name", U, "            file_system.stamp_of_name(userFilePath, LinkRule::follow, after) == Fault::none", "            file_system.stamp(*opened.file, after) == Fault::none"),
 ("lookup: settled at once", U, "    return std::max<std::int64_t>(0, std::min(by_its_time, by_watching));", "    (void)by_its_time; (void)by_watching; return 0;"),
 ("lookup: prefix matches", U, "        if (record[0] == first && record[end] == '\\0'", "        if (record[0] == first"),
 ("lookup: prefix of cut last record matches", U, "    return record[0] == name[0] && record[name.size()] == '\\0'", "    return record[0] == name[0]"),
 ("lookup: doesn't wait for a queued rewrite", U, "        if (area.rewrite_waits_for(opened.stamp)) {", "        if (false) {"),
 ("lookup: holds the group while waiting", U, "        if (!group_finished) {\n            // No program should wait on a queued message while this waits.\n            area.finish_rewrites();\n            group_finished = true;\n        }\n        area.let_go_while_waiting();", "        area.let_go_while_waiting();"),
 ("lookup: no finish-and-retry for descriptors", U, "        if (opened.fault == Fault::exhausted && !group_finished) {", "        if (false) {"),
 ("lookup: read error is not found", U, "            if (got < 0)\n                return Search::unreadable;", "            if (got < 0)\n                return Search::not_found;"),
 ("lookup: reads that end early are an answer", U, "        if (unchanged && search == Search::cut)\n            return UserLookup::unreadable;", ""),
 ("area: memory drop doesn't sync", A, "    waiting_.clear();\n    for (const std::string& directory : unsynced_directories_)\n        file_system_.sync_directory(directory);", "    waiting_.clear();"),
 # the daemon's names and files
 ("search: a name ending in MSG without the dot", "daemon/directory_search.cc", "return extension[0] == '.' && (extension[1] | 0x20) == 'm'", "return (extension[1] | 0x20) == 'm'"),
 ("alias file: a link not followed", "daemon/routing.cc", "FileSystem::Opened opened = file_system.open_to_read(path, LinkRule::follow);", "FileSystem::Opened opened = file_system.open_to_read(path, LinkRule::refuse);"),
 # the record
 ("message: no zero fill after the hold", "area/message_file.cc", "    std::memset(bytes + got, 0, sizeof message_buffer - got);", "    (void)bytes;"),
 ("message: overflowing text rewritten", "area/message_file.cc", "    if (text_overflows(message_buffer)) {\n        if (!announcement.empty())", "    if (false) {\n        if (!announcement.empty())"),
]

# No test catches these, and why:
EXPECTED_TO_SURVIVE = {
    # Only a program that opens the new file in the microseconds between its
    # creation and its rights being set could tell.
    "posix: temporary made with the message's mode",
    # A directory whose reading fails part-way can't be had on a real file
    # system here.
    "posix: readdir error ignored",
    # O_CREAT | O_EXCL never follows a link at the lock file's name anyway;
    # an existing file is opened as a place with O_NOFOLLOW.
    "posix: lock follows links",
    # A read that fails leaves the bytes short, which the check of the length
    # read turns into the same outcome.
    "area: read error as end",
    # A file not held is held anew only after the group was finished (after
    # the wait for the user file, or in a rewrite of its own): the group has
    # nothing to give back then.
    "area: no finish-and-retry at take_hold",
    # A message found read-only at its read gets no rewrite queued, and one
    # made read-only since then has a new time of change, which the swap's
    # look at its state sees first.
    "area: swap check skips read-only",
    # The pass leaves a message whose text overflows alone before any
    # rewrite is asked for.
    "message: overflowing text rewritten",
}
