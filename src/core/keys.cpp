#include "core/keys.hpp"

// Key codes are compile-time constants.
void initKeysModule() {}
