// Sound and music wrappers.
#pragma once

#include <string_view>

#include "core/types.hpp"

// Declares the audio calls: loadSound returns the Sound that playSound takes, and loadMusicRaw the
// number that the other music calls take.
void initAudioModule();
void initAudioDevice();
void closeAudioDevice();
Sound loadSound(std::string_view path);
void playSound(const Sound& sound);
double loadMusicRaw(std::string_view path);
void playMusicRaw(double handle);
void stopMusicRaw(double handle);
void updateMusicStreamRaw(double handle);
void setMusicVolumeRaw(double handle, double volume);
