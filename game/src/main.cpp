/*
 * Hands the whole run to runAlderJump and returns its result as the exit code.
 */
#include "frame.hpp"

int main() { return aj::runAlderJump(); }
