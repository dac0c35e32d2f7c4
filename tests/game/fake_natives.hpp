// A stand-in for the engine's natives: records every call with its arguments, serves scripted
// input per frame, in-memory files, screen size, platform and language codes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake {

struct Call {
    std::string name;
    std::vector<double> args;
    std::string text;  // the text argument, decoded; "<invalid>" when the record is malformed
};

struct Input {
    std::set<double> keysDown;
    std::set<double> keysPressed;
    std::set<double> mousePressed;
    double mouseX = 0;
    double mouseY = 0;
    bool gamepad = false;
    std::map<double, double> axes;
    std::set<double> padDown;
    std::set<double> padPressed;
    std::vector<std::pair<double, double>> touches;
    double crown = 0;  // rotation handed out by the next crown query, then 0
};

struct State {
    std::vector<Call> calls;
    double screenWidth = 800;
    double screenHeight = 600;
    double platform = 3;
    double language = 25966;
    double time = 0;
    double deltaTime = 1.0 / 60.0;
    std::map<std::string, std::string> files;  // path -> contents; loaders succeed for these paths
    // Input of the frames to come: each alder_begin_drawing moves to the next (empty past the end).
    std::vector<Input> script;
    Input input;  // this frame's input
    std::size_t nextFrame = 0;
    int framesBegun = 0;
    int closeAfterFrames = -1;  // window reports "should close" once this many frames began
    double nextHandle = 1;
    double nextFont = 1;
    int liveStrings = 0;  // strings handed out by alder_read_file and not yet freed
};

State& state();
void reset();

std::vector<Call> callsNamed(const std::string& name);
int count(const std::string& name);
std::vector<std::string> names();  // names of all calls in order

}  // namespace fake
