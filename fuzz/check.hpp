#pragma once

#include <cstdio>
#include <cstdlib>

// A property the reader must keep for every input; a violation is a finding, so it aborts
// where libFuzzer sees it and saves the input.
#define LODRA_FUZZ_CHECK(cond)                                                                   \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);    \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)
