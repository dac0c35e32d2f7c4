/*
 * Clamps numbers, draws random ones and builds vector records. Both random functions scale a draw
 * from one generator, seeded on first use, which the init function brings forward.
 */
#include "math/index.hpp"

#include <cmath>
#include <random>

namespace {

std::mt19937_64& generator() {
    static std::mt19937_64 gen{std::random_device{}()};
    return gen;
}

// 53 random bits scaled into [0, 1); never 1.
double unit() { return static_cast<double>(generator()() >> 11) * 0x1.0p-53; }

}  // namespace

void initMathModule() { generator(); }

double clamp(double value, double min, double max) {
    if (value < min) return min;
    if (value > max) return max;
    return value;
}

double randomFloat(double min, double max) { return min + unit() * (max - min); }

// The + 1 makes a whole max reachable: 1 and 6 give 1 + r * 6, floored to 1 to 6.
double randomInt(double min, double max) { return std::floor(min + unit() * (max - min + 1)); }

Vec2Type Vec2(double x, double y) { return {x, y}; }
Vec3Type Vec3(double x, double y, double z) { return {x, y, z}; }
Vec4Type Vec4(double x, double y, double z, double w) { return {x, y, z, w}; }
