// daemon: one pass over the *.MSG files of the current directory, returning
// mail for unknown users to its senders.
//
//   daemon [-uUserfile] [-aAliasfile] [name words...]

#include "arguments.h"
#include "routing.h"

int main(int argc, char* argv[])
{
    const ProgramArguments arguments(argc, argv);
    return run_daemon(arguments.count(), arguments.values());
}
