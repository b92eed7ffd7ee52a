#include "rewrites.h"

#include <utility>

#include "directory_search.h"
#include "message_file.h"

void rewrite_current_message(MessageArea& area, std::string failure_line, std::string announcement)
{
    queue_rewrite_message(area, current_message_name.c_str(), std::move(failure_line),
                          std::move(announcement));
}
