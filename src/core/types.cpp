#include "core/types.hpp"

// The record types need no run-time set-up.
void initTypesModule() {}
