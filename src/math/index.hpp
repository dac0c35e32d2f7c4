// Small numeric helpers and vector records.
#pragma once

#include "core/types.hpp"

void initMathModule();
double clamp(double value, double min, double max);
// Uniform in [min, max).
double randomFloat(double min, double max);
// floor(min + r * (max - min + 1)) with r uniform in [0, 1).
double randomInt(double min, double max);
Vec2Type Vec2(double x, double y);
Vec3Type Vec3(double x, double y, double z);
Vec4Type Vec4(double x, double y, double z, double w);
