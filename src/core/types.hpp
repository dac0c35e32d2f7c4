// Records shared by the script-facing wrapper modules and the game.
#pragma once

struct Color {
    double r = 0, g = 0, b = 0, a = 0;
};

struct Sound {
    double handle = 0;  // 0 names no sound
};

struct Vec2Type {
    double x = 0, y = 0;
};

struct Vec3Type {
    double x = 0, y = 0, z = 0;
};

struct Vec4Type {
    double x = 0, y = 0, z = 0, w = 0;
};

void initTypesModule();
