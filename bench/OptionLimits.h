#pragma once

#include "LoadGenerator.h"
#include "MessagePlan.h"

#include <string>

namespace loadgen {

// What is wrong with the options of a load, in one line, or nothing when the load can be run.
std::string InvalidOptions(const Options& options, const MessagePlan& plan);

} // namespace loadgen
