/*
 * Gives the shapes module an empty start-up function without state.
 */
#include "shapes/index.hpp"

void initShapesModule() {}
