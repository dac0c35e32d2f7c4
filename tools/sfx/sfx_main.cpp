// Renders the sound effects described in a score file to 16-bit mono WAV files.
// Usage: alder_sfx <score.txt> <output folder>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "synth.hpp"
#include "wav_writer.hpp"

namespace {

using namespace alder::tools;

constexpr uint32_t kRate = 44100;

// Ends the whole run at the first error. Sounds finished on earlier lines are already on disk and
// stay there.
[[noreturn]] void fail(int line, const std::string& why) {
    std::fprintf(stderr, "alder_sfx: line %d: %s\n", line, why.c_str());
    std::exit(1);
}

// Tries a note name first and falls back to a plain frequency in Hz, which must be above zero. The
// exponential sweep in add_tone divides by the start pitch and relies on that.
double pitch_of(const std::string& s, int line) {
    const int note = parse_note(s);
    if (note >= 0) return midi_hz(note);
    char* end = nullptr;
    const double hz = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0' || !(hz > 0)) fail(line, "not a pitch: " + s);
    return hz;
}

double number(const std::string& s, int line) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Rejects text with no number, trailing characters as in "12abc", and the "inf" and "nan" that
    // strtod accepts.
    if (end == s.c_str() || *end != '\0' || !std::isfinite(v)) fail(line, "not a number: " + s);
    return v;
}

// Attack ramp, then a squared fade over the release at the end of the event.
double envelope(double t, double len, double attack, double release) {
    // The gain is zero outside the event. Attack and release multiply, so they may overlap in a
    // short event, and a length of 0 for either skips its division. With len 1 and release 0.2, t
    // = 0.9 leaves 0.1, giving (0.1 / 0.2) squared = 0.25.
    if (t < 0 || t >= len) return 0.0;
    double e = attack > 0 && t < attack ? t / attack : 1.0;
    const double left = len - t;
    if (release > 0 && left < release) e *= (left / release) * (left / release);
    return e;
}

// Optional settings of one event. Zero for vib_hz, lowpass or highpass switches that effect off.
struct Options {
    double duty = 0.5;
    bool exp_sweep = false;
    double vib_hz = 0, vib_cents = 0;
    double lowpass = 0, highpass = 0;
};

// Reads the rest of the line after the fixed fields, so it must run once those have been taken
// from the stream. A key given twice keeps its last value.
Options parse_options(std::istringstream& in, int line) {
    Options o;
    std::string kv;
    while (in >> kv) {
        const size_t eq = kv.find('=');
        if (eq == std::string::npos) fail(line, "expected key=value: " + kv);
        const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "duty")
            o.duty = number(v, line);
        else if (k == "sweep")
            o.exp_sweep = v == "exp";
        else if (k == "lowpass")
            o.lowpass = number(v, line);
        else if (k == "highpass")
            o.highpass = number(v, line);
        else if (k == "vibrato") {
            const size_t c = v.find(':');
            if (c == std::string::npos) fail(line, "vibrato=hz:cents");
            o.vib_hz = number(v.substr(0, c), line);
            o.vib_cents = number(v.substr(c + 1), line);
        } else {
            fail(line, "unknown option " + k);
        }
    }
    return o;
}

// Adds to the mix instead of overwriting it, so events may overlap. The part that runs past the
// end of the sound is cut off.
void add_tone(std::vector<double>& out, Wave wave, double start, double len, double f0, double f1, double vol,
              double attack, double release, const Options& o) {
    const size_t first = size_t(start * kRate);
    const size_t count = size_t(len * kRate);
    double phase = 0.0;
    for (size_t i = 0; i < count && first + i < out.size(); ++i) {
        const double t = double(i) / kRate;
        const double u = t / len;
        // Halfway from 200 to 800 Hz the exponential sweep is at 400, an equal musical interval
        // from both ends, while the linear one is at 500.
        double f = o.exp_sweep ? f0 * std::pow(f1 / f0, u) : f0 + (f1 - f0) * u;
        // 1200 cents make an octave, so a depth of 100 swings the pitch by a factor of up to
        // 2^(1/12), about 1.059, each way.
        if (o.vib_hz > 0) f *= std::pow(2.0, o.vib_cents / 1200.0 * std::sin(kTau * o.vib_hz * t));
        const double dt = f / kRate;
        out[first + i] += vol * envelope(t, len, attack, release) * osc(wave, phase, dt, o.duty);
        // The phase, in cycles, is summed sample by sample, so a changing frequency bends the wave
        // without jumps. Dropping the whole cycles keeps it in 0 to 1.
        phase += dt;
        phase -= std::floor(phase);
    }
}

// Filters are local, so each event starts with fresh filter state, while the noise generator
// belongs to the caller and runs on between events.
void add_noise(std::vector<double>& out, double start, double len, double vol, double attack, double release,
               const Options& o, Noise& noise) {
    OnePole lp, hp;
    if (o.lowpass > 0) lp.set(o.lowpass, kRate);
    if (o.highpass > 0) hp.set(o.highpass, kRate);
    const size_t first = size_t(start * kRate);
    const size_t count = size_t(len * kRate);
    for (size_t i = 0; i < count && first + i < out.size(); ++i) {
        double x = noise.next();
        if (o.lowpass > 0) x = lp.run(x);
        // The high pass is the signal minus its low-passed copy. It works on the output of the low
        // pass, so both options together leave a band.
        if (o.highpass > 0) x -= hp.run(x);
        out[first + i] += vol * envelope(double(i) / kRate, len, attack, release) * x;
    }
}

// A failed open leaves the stream in its error state, so the write does nothing and the result is
// false.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: alder_sfx <score.txt> <output folder>\n");
        return 2;
    }
    std::ifstream score(argv[1]);
    if (!score) {
        std::fprintf(stderr, "alder_sfx: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string dir = argv[2];
    std::string text;
    int line = 0;
    // Doubles as the parser state: empty means outside a sound. "sound" fills it, "end" clears it,
    // and the other words check it.
    std::string name;
    std::vector<double> mix;
    // Stays in force for all following sounds until another level line, and is applied when a
    // sound ends.
    double level = 1.0;
    Noise noise;
    int written = 0;
    while (std::getline(score, text)) {
        ++line;
        strip_comment(text);
        std::istringstream in(text);
        std::string word;
        if (!(in >> word)) continue;
        if (word == "level") {
            std::string v;
            if (!name.empty() || !(in >> v)) fail(line, "level <gain> comes outside a sound");
            level = number(v, line);
        } else if (word == "sound") {
            std::string secs;
            if (!name.empty() || !(in >> name >> secs)) fail(line, "sound <file> <seconds>");
            // Sets the length and clears the previous sound; 0.5 seconds gives 22050 silent
            // samples.
            mix.assign(size_t(number(secs, line) * kRate), 0.0);
        } else if (word == "end") {
            if (name.empty()) fail(line, "end without sound");
            std::vector<float> f(mix.size());
            for (size_t i = 0; i < mix.size(); ++i) f[i] = float(mix[i] * level);
            float peak = 0;
            for (float v : f) peak = std::fmax(peak, std::fabs(v));
            // The peak is measured after the level gain. A sound that is too loud stops the run
            // instead of being scaled down, so the score has to be changed.
            if (peak > 0.98f) fail(line, name + " clips (peak " + std::to_string(peak) + ")");
            double sum = 0;
            for (float v : f) sum += v;
            // The mean of the samples; an empty sound counts as 0 to avoid dividing by zero.
            const double dc = f.empty() ? 0.0 : sum / double(f.size());
            if (std::fabs(dc) > 0.005) fail(line, name + " is off centre (DC offset " + std::to_string(dc) + ")");
            if (!write_file(dir + "/" + name, wav_pcm16(to_pcm16(f), kRate, 1))) fail(line, "cannot write " + name);
            ++written;
            name.clear();
        } else if (word == "tone" || word == "noise") {
            if (name.empty()) fail(line, word + " outside a sound");
            std::string w, a[7];
            Wave wave = Wave::Noise;
            if (word == "tone") {
                // parse_wave runs only when all eight words were read, and its result replaces the
                // initial wave.
                if (!(in >> w >> a[0] >> a[1] >> a[2] >> a[3] >> a[4] >> a[5] >> a[6]) || !parse_wave(w, &wave)) {
                    fail(line, "tone <wave> <start> <length> <from> <to> <volume> <attack> <release>");
                }
                const Options o = parse_options(in, line);
                add_tone(mix, wave, number(a[0], line), number(a[1], line), pitch_of(a[2], line), pitch_of(a[3], line),
                         number(a[4], line), number(a[5], line), number(a[6], line), o);
            } else {
                if (!(in >> a[0] >> a[1] >> a[2] >> a[3] >> a[4])) {
                    fail(line, "noise <start> <length> <volume> <attack> <release>");
                }
                const Options o = parse_options(in, line);
                add_noise(mix, number(a[0], line), number(a[1], line), number(a[2], line), number(a[3], line),
                          number(a[4], line), o, noise);
            }
        } else {
            fail(line, "unknown word " + word);
        }
    }
    // A score that stops inside a sound is an error, since its samples are written only at "end".
    if (!name.empty()) fail(line, "missing end");
    std::printf("alder_sfx: %d sounds\n", written);
    return 0;
}
