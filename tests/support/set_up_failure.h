#pragma once

#include <QTest>

// Whether this is the full run of the suite (scripts/test, test-asan and test-alone export
// PELMORA_FULL_RUN=1), where every test must run: CTest counts a skipped test as passed.
bool isFullRun();

// Ends a test function that cannot set itself up on this machine (no root, a tool missing):
// a failure in the full run, a skip where a developer runs a suite by hand.
#define SET_UP_FAILED(reason)                                                                      \
    do {                                                                                           \
        if (isFullRun())                                                                           \
            QFAIL(reason);                                                                         \
        QSKIP(reason);                                                                             \
    } while (false)
