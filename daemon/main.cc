// daemon: one pass over the *.MSG files of the current directory, returning
// mail for unknown users to its senders.
//
//   daemon [-uUserfile] [-aAliasfile] [name words...]

#include "routing.h"

int main(int argc, char* argv[])
{
    return run_daemon(argc, argv);
}
