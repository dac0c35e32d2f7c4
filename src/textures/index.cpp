/*
 * Gives the textures module an empty start-up function without state.
 */
#include "textures/index.hpp"

void initTexturesModule() {}
