// The exit statuses every program of the family ends with.
#pragma once

namespace tandrel {

inline constexpr int kExitDone = 0;     // done (tandrel-batch: every item done or skipped)
inline constexpr int kExitUsage = 1;    // usage or a bad argument: nothing read or written
inline constexpr int kExitFailure = 2;  // an input unreadable or an output unwritable

// A program stopped by a handled signal ends as a shell reports it.
constexpr int exitStatusAfterSignal(int signalNumber) { return 128 + signalNumber; }

}  // namespace tandrel
