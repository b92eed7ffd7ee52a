// The one way a fuzz target reports a broken property: a clear line on
// standard error, then abort, which libFuzzer takes for a crash and saves
// the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

// Set by a target that keeps files of its own, to remove them first: a
// minimizing run aborts thousands of times.
inline void (*clean_up_before_abort)() = nullptr;

[[noreturn]] inline void property_broken(const char* target, const char* what)
{
    if (clean_up_before_abort)
        clean_up_before_abort();
    std::fprintf(stderr, "\n%s: broken property: %s\n", target, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(target, condition, what)                                                        \
    do {                                                                                           \
        if (!(condition))                                                                          \
            property_broken((target), (what));                                                     \
    } while (false)
