// The two look-ups of the daemon's pass on their own: find_user over user
// files of 2,000 and 100,000 records (a name near the end, and a name the
// file lacks, which reads the whole file), beside the plainest loop that
// reads the same file in 64 KiB chunks; and the nickname look-up of an alias
// list of a million nicknames.
//
//   lookup_bench [Google Benchmark options]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alias.h"
#include "user_file.h"

namespace {

constexpr std::size_t record_size = 180;
std::string work_directory;

std::string user_name(long i)
{
    return "Bench User " + std::to_string(i);
}

// A user file of `records` records, made once per size.
const std::string& user_file(long records)
{
    static std::string paths[2];
    std::string& path = paths[records > 2000 ? 1 : 0];
    if (!path.empty())
        return path;
    path = work_directory + "/USER-" + std::to_string(records) + ".BBS";
    std::string bytes(static_cast<std::size_t>(records) * record_size, '\0');
    for (long i = 0; i < records; ++i) {
        const std::string name = user_name(i);
        char* record = bytes.data() + static_cast<std::size_t>(i) * record_size;
        std::memcpy(record, name.data(), name.size());
        std::memcpy(record + 40, "Hamburg", 7);  // more of the record, not read
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()
        || std::fclose(file) != 0) {
        std::fprintf(stderr, "lookup_bench: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    // Written an hour ago: a file at rest, which a stranger's look-up
    // doesn't wait for.
    const timespec an_hour_ago[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), an_hour_ago, 0);
    return path;
}

struct Silent final : Console {
    void print(std::string_view) override {}
};

void look_up(benchmark::State& state, const std::string& name, UserLookup expected)
{
    const std::string& path = user_file(state.range(0));
    if (check_user_file(system_file_system(), path.c_str()) != Fault::none) {
        state.SkipWithError("user file can't be opened");
        return;
    }
    Silent silent;
    MessageArea area(system_file_system(), silent);
    for (auto _ : state) {
        const UserLookup answer = find_user(area, path.c_str(), name);
        if (answer != expected) {
            state.SkipWithError("wrong answer");
            return;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<long>(record_size));
}

void BM_find_user_near_end(benchmark::State& state)
{
    look_up(state, user_name(state.range(0) - 2), UserLookup::found);
}
BENCHMARK(BM_find_user_near_end)->Arg(2000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_find_user_unknown(benchmark::State& state)
{
    look_up(state, "Nobody Of This Board", UserLookup::not_found);
}
BENCHMARK(BM_find_user_unknown)->Arg(2000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The yardstick, the baseline's loop: open, read 364 records at a time,
// compare them where they lie, close; nothing else.
void BM_plain_scan_unknown(benchmark::State& state)
{
    const std::string& path = user_file(state.range(0));
    static char chunk[364 * record_size];
    const std::string_view name = "Nobody Of This Board";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool found = false;
        ssize_t got;
        while (!found && (got = ::read(fd, chunk, sizeof chunk)) > 0) {
            for (ssize_t at = 0; at + static_cast<ssize_t>(record_size) <= got && !found;
                 at += record_size)
                found = chunk[at] == name[0]
                        && chunk[at + static_cast<ssize_t>(name.size())] == '\0'
                        && std::memcmp(chunk + at, name.data(), name.size()) == 0;
        }
        ::close(fd);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<long>(record_size));
}
BENCHMARK(BM_plain_scan_unknown)->Arg(2000)->Arg(100000)->Unit(benchmark::kMicrosecond);

std::string nickname(long i)
{
    return "Nick" + std::to_string(i);
}

// An alias list of a million nicknames, four to a line, read from an alias
// file as the daemon reads it at start.
const AliasList& million_aliases()
{
    static const AliasList list = [] {
        const std::string path = work_directory + "/ALIASES.BBS";
        std::FILE* file = std::fopen(path.c_str(), "wb");
        for (long line = 0; file && line < 250000; ++line) {
            std::fprintf(file, "\"%s\" = \"%s\", \"%s\", \"%s\", \"%s\"\r\n",
                         user_name(line).c_str(), nickname(4 * line).c_str(),
                         nickname(4 * line + 1).c_str(), nickname(4 * line + 2).c_str(),
                         nickname(4 * line + 3).c_str());
        }
        if (!file || std::fclose(file) != 0) {
            std::fprintf(stderr, "lookup_bench: cannot write %s\n", path.c_str());
            std::exit(1);
        }
        FileSystem::Opened opened = system_file_system().open_to_read(path, LinkRule::follow);
        DosTextFile in([&](void* buffer, std::size_t size) {
            return system_file_system().read(*opened.file, buffer, size);
        });
        Silent silent;
        return load_aliases(in, silent);
    }();
    return list;
}

void find_nickname(benchmark::State& state, const std::string& name, bool expected)
{
    const AliasList& list = million_aliases();
    for (auto _ : state) {
        const AliasEntry* entry = list.find(name);
        if ((entry != nullptr) != expected) {
            state.SkipWithError("wrong answer");
            return;
        }
        benchmark::DoNotOptimize(entry);
    }
}

void BM_alias_find_first(benchmark::State& state)
{
    find_nickname(state, nickname(0), true);
}
BENCHMARK(BM_alias_find_first);

void BM_alias_find_last(benchmark::State& state)
{
    find_nickname(state, nickname(999999), true);
}
BENCHMARK(BM_alias_find_last);

void BM_alias_find_unknown(benchmark::State& state)
{
    find_nickname(state, "Nobody Of This Board", false);
}
BENCHMARK(BM_alias_find_unknown);

}  // namespace

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/lookup_bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("lookup_bench: mkdtemp");
        return 1;
    }
    work_directory = pattern;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* file : {"/USER-2000.BBS", "/USER-100000.BBS", "/ALIASES.BBS"})
        ::unlink((work_directory + file).c_str());
    ::rmdir(work_directory.c_str());
    return 0;
}
