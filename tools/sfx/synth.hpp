// Small synthesis helpers shared by the sound and music generators.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

namespace alder::tools {

inline constexpr double kTau = 6.283185307179586;

// Frequency of a MIDI note number (A4 = 69 = 440 Hz).
inline double midi_hz(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

// "C4", "F#5", "Bb3" -> MIDI number; -1 when the text is not a note.
inline int parse_note(const std::string& s) {
    if (s.empty()) return -1;
    static const int base[7] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    const char l = s[0];
    if (l < 'A' || l > 'G') return -1;
    int pc = base[l - 'A'];
    size_t i = 1;
    while (i < s.size() && (s[i] == '#' || s[i] == 'b')) pc += s[i++] == '#' ? 1 : -1;
    if (i >= s.size()) return -1;
    int octave = 0;
    bool neg = false;
    if (s[i] == '-') {
        neg = true;
        ++i;
    }
    if (i >= s.size()) return -1;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        octave = octave * 10 + (s[i] - '0');
    }
    return (neg ? -octave : octave) * 12 + 12 + pc;
}

// Drops a comment: '#' at the start of the line or after a space (F#5 is a note, not a comment).
inline void strip_comment(std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            line.resize(i);
            return;
        }
    }
}

// Band-limited step correction for square and saw waves.
inline double poly_blep(double t, double dt) {
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.0;
    }
    if (t > 1.0 - dt) {
        t = (t - 1.0) / dt;
        return t * t + t + t + 1.0;
    }
    return 0.0;
}

enum class Wave { Sine, Triangle, Square, Saw, Noise };

inline bool parse_wave(const std::string& s, Wave* w) {
    if (s == "sine")
        *w = Wave::Sine;
    else if (s == "triangle")
        *w = Wave::Triangle;
    else if (s == "square" || s == "pulse")
        *w = Wave::Square;
    else if (s == "saw")
        *w = Wave::Saw;
    else if (s == "noise")
        *w = Wave::Noise;
    else
        return false;
    return true;
}

// One oscillator sample at phase (0..1) advancing by dt per sample.
inline double osc(Wave w, double phase, double dt, double duty) {
    switch (w) {
        case Wave::Sine: return std::sin(kTau * phase);
        case Wave::Triangle: return phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase;
        case Wave::Square: {
            double v = phase < duty ? 1.0 : -1.0;
            v += poly_blep(phase, dt);
            double t2 = phase - duty;
            if (t2 < 0.0) t2 += 1.0;
            v -= poly_blep(t2, dt);
            // Centred on zero: a pulse that is high for `duty` of its cycle averages 2 duty - 1.
            return v - (2.0 * duty - 1.0);
        }
        case Wave::Saw: return 2.0 * phase - 1.0 - poly_blep(phase, dt);
        case Wave::Noise: return 0.0;
    }
    return 0.0;
}

// Deterministic white noise in -1..1.
struct Noise {
    uint32_t state = 0x12345678u;
    double next() {
        state = state * 1664525u + 1013904223u;
        return double(int32_t(state)) / 2147483648.0;
    }
};

// One-pole low-pass.
struct OnePole {
    double a = 0.0, z = 0.0;
    void set(double cutoff_hz, double rate) { a = std::exp(-kTau * cutoff_hz / rate); }
    double run(double x) { return z = x * (1.0 - a) + z * a; }
};

}  // namespace alder::tools
