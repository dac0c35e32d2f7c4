// Window, frame, input, files and platform wrappers over the natives.
#pragma once

#include <string>
#include <string_view>

#include "core/types.hpp"

using UpdateFn = void (*)(double dt);

void initCoreModule();

void initWindow(double width, double height, std::string_view title, bool fullscreen = false);
void closeWindow();
bool windowShouldClose();
void beginDrawing();
void endDrawing();
void clearBackground(const Color& color);
void setTargetFPS(double fps);
void setDirect2DMode(bool on);
double getDeltaTime();
double getTime();
double getScreenWidth();
double getScreenHeight();
bool isKeyPressed(double key);
bool isKeyDown(double key);
double getMouseX();
double getMouseY();
bool isMouseButtonPressed(double button);
void beginMode2DRaw(double offsetX, double offsetY, double targetX, double targetY, double rotation, double zoom);
void endMode2D();
bool isGamepadAvailable(double id = 0);
double getGamepadAxis(double axis);
bool isGamepadButtonPressed(double button);
bool isGamepadButtonDown(double button);
double getTouchX(double index);
double getTouchY(double index);
double getTouchCount();
void toggleFullscreen();
bool fileExists(std::string_view path);
std::string readFile(std::string_view path);
double getPlatform();
double getLanguage();
double getCrownRotation();

// The game loop: on the web platform (7) hands `update` to the host and returns; otherwise
// begin frame, update(delta time), end frame, until the window is asked to close.
void runGame(UpdateFn update);
