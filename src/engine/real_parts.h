// The real parts an Engine runs on: the system's file system and clock, the
// service's HTTP client, the browser sign-in and the update check. Only a
// program's main and the test rigs call this; the engine takes every part
// through its Config, so a test hands in a fake file system, a fake clock
// or a client factory of its own and the rest stays real.
#ifndef PELLIX_ENGINE_REAL_PARTS_H_
#define PELLIX_ENGINE_REAL_PARTS_H_

#include "engine/engine.h"

namespace pellix::engine {

// Fills every part of c still unset with the real one; the update check
// uses c's update address, server and clock as they are after the call.
// The credential store stays the caller's choice (the system's keyring or
// a file store in the settings folder), so it is never filled here.
void UseRealParts(Config& c);

}  // namespace pellix::engine

#endif  // PELLIX_ENGINE_REAL_PARTS_H_
