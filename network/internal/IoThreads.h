#pragma once

#include "network/internal/LayerOnly.h"

#include <cstddef>

// How many threads write a server's connections at the end of a batch, the GUI thread among
// them, and from how many connections to write in one batch they share the work. Servers read
// these when they are created; the program sets the count from its command line before that.
namespace IoThreads {

// The most the default takes: past it the kernel's locks, not the threads, set the pace.
constexpr int kMostByDefault = 8;

// The cores, at most kMostByDefault, unless set.
int DefaultCount();
// count below 1 is taken as 1: the GUI thread writes alone, as with no io threads at all.
void SetDefaultCount(int count);

// Below this many connections to write in a batch, waking the io threads costs more than it
// wins: the GUI thread writes them alone.
std::size_t SharedFrom(int count);
// 0 brings back the default for each count.
void SetSharedFrom(std::size_t connections);

} // namespace IoThreads
