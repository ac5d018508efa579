// The server's loop is the tools' loop (tools/loop.h): one thread, every
// handler run from run_once.
#pragma once

#include "tools/loop.h"

namespace tav {

using tools::Loop;
using tools::mono_ms;
using tools::mono_us;
using tools::wall_ms;

}  // namespace tav
