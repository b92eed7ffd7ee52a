#include "rewrites.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "directory_search.h"
#include "message.h"

namespace {

// Enough to share one sync among many files; few enough that the files
// held open meanwhile stay far below any limit.
constexpr std::size_t group_size = 64;
constexpr auto longest_hold = std::chrono::milliseconds(100);

// A line that waits for the rewrites before it. With a rewrite's number it
// is that rewrite's failure line, printed only if the rewrite fails.
struct WaitingLine {
    std::string text;
    unsigned rewrite = 0;
};
std::vector<WaitingLine> waiting;
unsigned grouped = 0;
std::chrono::steady_clock::time_point group_started;

void print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

void say(const std::string& line)
{
    if (waiting.empty())
        print(line);
    else
        waiting.push_back({line, 0});
}

void rewrite_current_message(const std::string& failure_line)
{
    const unsigned number = queue_rewrite_message(current_message_name.c_str());
    if (number == 0) {
        say(failure_line);
        return;
    }
    if (grouped == 0)
        group_started = std::chrono::steady_clock::now();
    grouped = number;
    waiting.push_back({failure_line, number});
}

bool rewrites_due()
{
    return grouped >= group_size
           || (grouped > 0 && std::chrono::steady_clock::now() - group_started >= longest_hold);
}

void finish_grouped_rewrites()
{
    std::vector<bool> failed(grouped + 1, false);
    finish_queued_replacements([&](unsigned number, bool stored) {
        if (number < failed.size())
            failed[number] = !stored;
    });
    for (const WaitingLine& line : waiting) {
        if (line.rewrite == 0 || failed[line.rewrite])
            print(line.text);
    }
    waiting.clear();
    grouped = 0;
}
