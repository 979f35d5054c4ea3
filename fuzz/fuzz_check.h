#pragma once
// What every fuzz target checks with: a broken property stops the run.
#include <cstdlib>

#include "wire.h"

inline void Check(bool ok)
{
    if (!ok)
        abort();
}

// A failing parser returns what the header check says, in the same order
// for every message type; only the size and field checks are its own.
inline void CheckFailure(int result, int peeked, UCHAR type)
{
    if (peeked < 0)
        Check(result == peeked);
    else if (peeked != type)
        Check(result == ParseWrongType);
    else
        Check(result == ParseWrongSize || result == ParseBadField);
}
