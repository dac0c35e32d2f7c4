// Renders a music score (melodies, chords, bass and arp patterns, drum grooves) to a looping
// stereo Ogg Vorbis file. Everything is rendered into a circular buffer one loop long, so notes
// and echoes that ring past the end come back in at the start and the loop has no seam.
// Usage: alder_music <score.txt> <out.ogg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ogg_writer.hpp"
#include "synth.hpp"

namespace {

using namespace alder::tools;

// Converts seconds to frames throughout: a beat lasts 60 / tempo seconds, so at tempo 120 it is
// 0.5 s or 22050 frames.
constexpr uint32_t kRate = 44100;

// Score line being read. Both parse and parse_melody advance it because they read the same stream;
// once parsing ends it stays at the last line, which is what fail prints for rendering errors.
int g_line = 0;

// Being noreturn lets value-returning functions such as degree end on a call to it.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "alder_music: line %d: %s\n", g_line, why.c_str());
    std::exit(1);
}

// The whole string has to be a finite number: "12x", an empty string, "inf" and "nan" all end the
// program.
double number(const std::string& s) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0' || !std::isfinite(v)) fail("not a number: " + s);
    return v;
}

// Settings shared by the notes of one voice; keys left out of the score keep these defaults. Times
// are in seconds, sustain is a fraction of the attack peak, and zero turns off vibrato, lowpass,
// octave and delay.
struct Instrument {
    Wave wave = Wave::Triangle;
    double duty = 0.5;
    double attack = 0.01, decay = 0.2, sustain = 0.7, release = 0.1;
    double vol = 0.2, pan = 0.0;
    double vib_hz = 0, vib_cents = 0;
    double lowpass = 0;
    double detune = 0;  // cents between the left and right oscillator
    double octave = 0;  // level of a sine an octave up
    double delay = 0;   // level sent to the echo
};

// The intervals are semitones in the order root, third, fifth and optional seventh. degree and
// apply_pad index them by position, so a chord needs at least the first three.
struct Chord {
    int root = 0;                // pitch class
    std::vector<int> intervals;  // from the root, the root included
};

// The instrument is an index into Song::instruments, so it stays valid while that vector grows.
struct Note {
    size_t instrument;
    double start;   // beats
    double length;  // beats
    int midi;
};

// Each row is a string of 16 characters where 'x' is a hit and anything else is a rest.
struct Groove {
    std::map<std::string, std::string> rows;  // kick / snare / hat -> 16 steps
};

// Filled in score order, and values are used as they stand when a line is read. The beats line
// therefore has to precede the chords, and both beats and bars have to precede melodies, patterns
// and pads.
struct Song {
    double tempo = 120;
    int beats = 4;
    int bars = 0;
    std::map<std::string, size_t> names;
    std::vector<Instrument> instruments;
    // Appended bar by bar, so start beats ascend; chord_at and apply_pad rely on that order.
    std::vector<std::pair<double, Chord>> chords;  // start beat, chord
    std::vector<Note> notes;
    std::map<std::string, Groove> grooves;
    std::vector<std::string> arrangement;
    double drum_level = 0.6;
    // Bars named by chords so far, which is also the index of the bar the next chord token fills.
    int chord_bars = 0;
};

// Splits a name into root and quality: "F#m7" gives "F#" and "m7". The octave "4" is added only so
// that parse_note accepts the root, and the remainder by 12 drops it again.
Chord parse_chord(const std::string& s) {
    Chord c;
    const int note = parse_note(s.substr(0, s.size() > 1 && (s[1] == '#' || s[1] == 'b') ? 2 : 1) + "4");
    if (note < 0) fail("not a chord: " + s);
    c.root = note % 12;
    const std::string q = s.substr(s.size() > 1 && (s[1] == '#' || s[1] == 'b') ? 2 : 1);
    if (q.empty())
        c.intervals = {0, 4, 7};
    else if (q == "m")
        c.intervals = {0, 3, 7};
    else if (q == "dim")
        c.intervals = {0, 3, 6};
    else if (q == "7")
        c.intervals = {0, 4, 7, 10};
    else if (q == "maj7")
        c.intervals = {0, 4, 7, 11};
    else if (q == "m7")
        c.intervals = {0, 3, 7, 10};
    else
        fail("unknown chord quality: " + s);
    return c;
}

// Finds the last chord that starts at or before the beat. The tolerance absorbs rounding in summed
// note lengths, so a note meant to fall on a change gets the new chord. With chords at beats 0 and
// 2, beat 1.5 finds the first and beat 2 the second. The list must not be empty, which parse
// checks before it applies patterns.
const Chord& chord_at(const Song& song, double beat) {
    const Chord* found = &song.chords.front().second;
    for (const auto& [at, c] : song.chords) {
        if (at <= beat + 1e-9) found = &c;
    }
    return *found;
}

int degree(const Chord& c, const std::string& d) {
    if (d == "R") return 0;
    if (d == "3") return c.intervals[1];
    if (d == "5") return c.intervals[2];
    // A triad has no seventh, so the octave stands in for it.
    if (d == "7") return c.intervals.size() > 3 ? c.intervals[3] : 12;
    if (d == "8") return 12;
    fail("unknown degree " + d);
}

// Steps down from the floor to the nearest note of the pitch class, then up an octave if that fell
// below. For pitch class 7 and floor 60 it steps down 5 to 55, then returns 67; for floor 55 the
// step is 0 and 55 is returned. Adding 12 keeps the remainder from going negative for pitch
// classes 0 to 11 and floors from 0 up.
int lowest_at_or_above(int pc, int floor_midi) {
    int m = floor_midi - ((floor_midi % 12) - pc + 12) % 12;
    if (m < floor_midi) m += 12;
    return m;
}

// Splits "C4:1.5" into "C4" and 1.5 beats. Rejecting zero and negative lengths means that time
// moves forward with each token.
std::pair<std::string, double> token(const std::string& t) {
    const size_t colon = t.find(':');
    if (colon == std::string::npos) fail("expected NAME:beats, got " + t);
    const double len = number(t.substr(colon + 1));
    if (!(len > 0)) fail("length must be positive: " + t);
    return {t.substr(0, colon), len};
}

size_t instrument_named(const Song& song, const std::string& name) {
    auto it = song.names.find(name);
    if (it == song.names.end()) fail("unknown instrument " + name);
    return it->second;
}

void parse_instrument(Song& song, std::istringstream& in) {
    std::string name, kv;
    if (!(in >> name)) fail("instrument <name> key=value...");
    Instrument ins;
    while (in >> kv) {
        const size_t eq = kv.find('=');
        if (eq == std::string::npos) fail("expected key=value: " + kv);
        const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "wave") {
            if (!parse_wave(v, &ins.wave)) fail("unknown wave " + v);
        } else if (k == "vibrato") {
            // Rate and depth share one value: vibrato=5:20 is 5 Hz with a depth of 20 cents.
            const size_t c = v.find(':');
            if (c == std::string::npos) fail("vibrato=hz:cents");
            ins.vib_hz = number(v.substr(0, c));
            ins.vib_cents = number(v.substr(c + 1));
        } else {
            const double x = number(v);
            if (k == "duty")
                ins.duty = x;
            else if (k == "attack")
                ins.attack = x;
            else if (k == "decay")
                ins.decay = x;
            else if (k == "sustain")
                ins.sustain = x;
            else if (k == "release")
                ins.release = x;
            else if (k == "vol")
                ins.vol = x;
            else if (k == "pan")
                ins.pan = x;
            else if (k == "lowpass")
                ins.lowpass = x;
            else if (k == "detune")
                ins.detune = x;
            else if (k == "octave")
                ins.octave = x;
            else if (k == "delay")
                ins.delay = x;
            else
                fail("unknown key " + k);
        }
    }
    // The index is taken before the push, while size() is still the position the new instrument
    // will get. Defining a name again redirects later lookups, while notes already made keep their
    // old index.
    song.names[name] = song.instruments.size();
    song.instruments.push_back(ins);
}

// Melody tokens until "end"; bar lines are checked against the metre.
void parse_melody(Song& song, size_t ins, std::istream& score) {
    double beat = 0;
    int bar_lines = 0;
    std::string text;
    // Reads on from the caller's stream, so parse resumes on the line after "end".
    while (std::getline(score, text)) {
        ++g_line;
        strip_comment(text);
        std::istringstream in(text);
        std::string t;
        while (in >> t) {
            if (t == "end") {
                // The melody has to fill the loop exactly: 8 bars of 4 beats need lengths, rests
                // included, that add up to 32.
                if (std::fabs(beat - song.bars * song.beats) > 1e-9) {
                    fail("melody lasts " + std::to_string(beat) + " beats, the song " +
                         std::to_string(song.bars * song.beats));
                }
                return;
            }
            if (t == "|") {
                ++bar_lines;
                // Bar line n closes bar n, so in a metre of 4 the second one must stand at beat 8.
                // A bar line before the first note fails, since one is expected at beat 4 and not
                // at 0.
                if (std::fabs(beat - bar_lines * song.beats) > 1e-9) {
                    fail("bar " + std::to_string(bar_lines) + " does not add up to the metre");
                }
                continue;
            }
            auto [name, len] = token(t);
            // A rest adds no note but still advances the beat below.
            if (name != "r") {
                const int midi = parse_note(name);
                if (midi < 0) fail("not a note: " + name);
                song.notes.push_back({ins, beat, len, midi});
            }
            beat += len;
        }
    }
    fail("melody without end");
}

// A pattern of degrees repeated in every bar against the chord sounding at each note.
void apply_pattern(Song& song, size_t ins, int floor_midi, const std::vector<std::string>& pattern, bool bass) {
    std::vector<std::pair<std::string, double>> steps;
    double total = 0;
    for (const std::string& t : pattern) {
        steps.push_back(token(t));
        total += steps.back().second;
    }
    // The same steps are laid into each bar, so any other total would leave a gap or run into the
    // next bar.
    if (std::fabs(total - song.beats) > 1e-9) fail("a pattern must fill one bar");
    for (int bar = 0; bar < song.bars; ++bar) {
        // Starting each bar from its own number keeps rounding in the step lengths from building
        // up over the song.
        double beat = bar * song.beats;
        for (const auto& [d, len] : steps) {
            if (d != "r") {
                // Looked up for each step, so a chord change inside the bar takes effect in the
                // middle of the pattern.
                const Chord& c = chord_at(song, beat);
                // Bass roots lie between 36 and 47 and ignore the floor. Other patterns put the
                // root at or above the floor and stack degrees on it: root 7 with floor 60 gives
                // 67, and its fifth 74.
                const int root = bass ? 36 + c.root : lowest_at_or_above(c.root, floor_midi);
                song.notes.push_back({ins, beat, len, root + degree(c, d)});
            }
            beat += len;
        }
    }
}

void apply_pad(Song& song, size_t ins, int floor_midi) {
    for (size_t i = 0; i < song.chords.size(); ++i) {
        const double start = song.chords[i].first;
        // A chord is held until the next one starts, and the last until the end of the song.
        const double end = i + 1 < song.chords.size() ? song.chords[i + 1].first : song.bars * song.beats;
        const Chord& c = song.chords[i].second;
        // Root, third and fifth only; a seventh is not played by the pad.
        for (size_t k = 0; k < 3; ++k) {
            // Each voice is folded into the octave above the floor separately, so the chord may
            // come out inverted and successive chords stay close together. A major chord on 7 with
            // floor 60 gives 67, 71 and 62.
            song.notes.push_back(
                {ins, start, end - start, lowest_at_or_above((c.root + c.intervals[k]) % 12, floor_midi)});
        }
    }
}

// Reads one line at a time with two modes that last across lines: an open groove, whose name is
// kept in groove_name, and a chord block. Both are tested before the ordinary keywords, so
// keywords are not recognised inside them.
Song parse(const char* path) {
    std::ifstream score(path);
    if (!score) {
        std::fprintf(stderr, "alder_music: cannot read %s\n", path);
        std::exit(1);
    }
    Song song;
    std::string text;
    bool in_chords = false;
    std::string groove_name;
    while (std::getline(score, text)) {
        ++g_line;
        strip_comment(text);
        std::istringstream in(text);
        std::string word;
        // A blank line closes a chord block, but a groove stays open until its "end".
        if (!(in >> word)) {
            in_chords = false;
            continue;
        }
        if (!groove_name.empty()) {
            if (word == "end") {
                groove_name.clear();
                continue;
            }
            std::string steps;
            // The steps are read as one word, so a row cannot have spaces between them.
            if (!(in >> steps) || steps.size() != 16) fail("a groove row has 16 steps");
            song.grooves[groove_name].rows[word] = steps;
            continue;
        }
        // Lines that follow are read as chords until a blank one, so a blank line has to come
        // before the next keyword.
        if (in_chords || word == "chords") {
            in_chords = true;
            std::vector<std::string> toks;
            if (word != "chords") toks.push_back(word);
            std::string t;
            while (in >> t) toks.push_back(t);
            for (const std::string& tok : toks) {
                if (tok == "|") continue;
                std::vector<std::string> parts;
                std::stringstream ss(tok);
                std::string p;
                while (std::getline(ss, p, ',')) parts.push_back(p);
                for (size_t k = 0; k < parts.size(); ++k) {
                    // Each token fills one bar, and commas divide that bar evenly. In a metre of
                    // 4, "C,G" as the third bar puts chords at beats 8 and 10.
                    const double at = song.chord_bars * song.beats + double(k) * song.beats / double(parts.size());
                    song.chords.push_back({at, parse_chord(parts[k])});
                }
                ++song.chord_bars;
            }
            continue;
        }
        if (word == "tempo") {
            std::string v;
            in >> v;
            song.tempo = number(v);
        } else if (word == "beats") {
            std::string v;
            in >> v;
            song.beats = int(number(v));
        } else if (word == "bars") {
            std::string v;
            in >> v;
            song.bars = int(number(v));
        } else if (word == "instrument") {
            parse_instrument(song, in);
        } else if (word == "melody") {
            std::string name;
            in >> name;
            parse_melody(song, instrument_named(song, name), score);
        } else if (word == "bass" || word == "arp") {
            std::string name, floor_text, t;
            in >> name;
            // Only arp lines carry a floor; reading one for a bass would swallow the first step of
            // its pattern.
            if (word == "arp") in >> floor_text;
            std::vector<std::string> pattern;
            while (in >> t) pattern.push_back(t);
            if (song.chords.empty()) fail("chords come before patterns");
            apply_pattern(song, instrument_named(song, name), word == "arp" ? int(number(floor_text)) : 0, pattern,
                          word == "bass");
        } else if (word == "pad") {
            std::string name, floor_text;
            in >> name >> floor_text;
            if (song.chords.empty()) fail("chords come before the pad");
            apply_pad(song, instrument_named(song, name), int(number(floor_text)));
        } else if (word == "groove") {
            if (!(in >> groove_name)) fail("groove <name>");
            // Indexing creates the entry at once, so a groove without rows still counts as known
            // and can be arranged as a bar without drums.
            song.grooves[groove_name];
        } else if (word == "drums") {
            std::string v;
            in >> v;
            song.drum_level = number(v);
        } else if (word == "arrange") {
            std::string t;
            while (in >> t) {
                // "verse*4" adds four bars of verse, and a name without a star adds one. Grooves
                // must be defined before the line that arranges them.
                const size_t star = t.find('*');
                const std::string name = t.substr(0, star);
                const int times = star == std::string::npos ? 1 : int(number(t.substr(star + 1)));
                if (!song.grooves.count(name)) fail("unknown groove " + name);
                for (int i = 0; i < times; ++i) song.arrangement.push_back(name);
            }
        } else {
            fail("unknown word " + word);
        }
    }
    // These totals can only be checked once the whole score is read. An empty arrangement is
    // allowed and means no drums.
    if (song.bars <= 0) fail("bars missing");
    if (song.chord_bars != song.bars) fail("chords must name every bar");
    if (!song.arrangement.empty() && int(song.arrangement.size()) != song.bars) fail("arrangement must name every bar");
    return song;
}

// Circular stereo buffer as long as the song. Positions past the end wrap: with 1000 frames,
// position 1005 adds to frame 5. The length must not be zero, because add takes a remainder by it.
struct Loop {
    std::vector<double> left, right;
    size_t frames;
    explicit Loop(size_t n) : left(n, 0.0), right(n, 0.0), frames(n) {}
    void add(size_t at, double l, double r) {
        left[at % frames] += l;
        right[at % frames] += r;
    }
};

void render_note(Loop& out, Loop* send, const Instrument& ins, size_t start, double gate_s, int midi) {
    const double f = midi_hz(midi);
    // The release comes after the gate, so a note rings past its written length and may cross the
    // loop's end.
    const size_t total = size_t((gate_s + ins.release) * kRate);
    const double spread = ins.detune / 2.0;
    // Half the detune goes each way, so 10 cents puts the left oscillator 5 cents below the pitch
    // and the right 5 above.
    const double fl = f * std::pow(2.0, -spread / 1200.0), fr = f * std::pow(2.0, spread / 1200.0);
    const double pan = std::fmax(-1.0, std::fmin(1.0, ins.pan));
    // Maps pan -1..1 to an angle of 0 to 90 degrees. Centre gives both sides a gain of 1, hard
    // left gives 1.414 and 0, and the sum of the squared gains stays 2, so panning does not change
    // the power.
    const double theta = (pan + 1.0) * kTau / 8.0;
    const double gl = std::cos(theta) * std::sqrt(2.0), gr = std::sin(theta) * std::sqrt(2.0);
    // Two filters in series for each channel give a steeper slope than one. They belong to this
    // note, so no filter state passes between notes.
    OnePole lp1[2], lp2[2];
    if (ins.lowpass > 0) {
        for (int c = 0; c < 2; ++c) {
            lp1[c].set(ins.lowpass, kRate);
            lp2[c].set(ins.lowpass, kRate);
        }
    }
    // The right oscillator starts 0.37 of a cycle ahead, which makes the channels differ even
    // without detune.
    double ph[2] = {0.0, 0.37}, ph8 = 0.0;
    double level_at_gate = 0.0;
    for (size_t i = 0; i < total; ++i) {
        const double t = double(i) / kRate;
        double env;
        if (t < gate_s) {
            // Linear rise to 1, then an exponential fall towards sustain in which decay is the
            // time constant, not the full duration. With an attack of 0 the first branch is never
            // taken, so nothing is divided by zero.
            env = t < ins.attack
                      ? t / ins.attack
                      : ins.sustain + (1.0 - ins.sustain) * std::exp(-(t - ins.attack) / std::fmax(ins.decay, 1e-4));
            // Remembered for the release, which then starts from the level actually reached; a
            // note shorter than its attack fades without a jump.
            level_at_gate = env;
        } else {
            // Falls from 1 at the gate to 0 at the end of the release, and squaring it flattens
            // the last part so that the note ends without a click.
            const double k = 1.0 - (t - gate_s) / std::fmax(ins.release, 1e-4);
            env = level_at_gate * k * k;
        }
        double vib = 1.0;
        if (ins.vib_hz > 0) {
            // Vibrato depth grows over the first quarter of a second, so the start of a note is
            // steady in pitch.
            const double depth = ins.vib_cents * std::fmin(1.0, t / 0.25);
            vib = std::pow(2.0, depth / 1200.0 * std::sin(kTau * ins.vib_hz * t));
        }
        double v[2];
        const double freqs[2] = {fl * vib, fr * vib};
        for (int c = 0; c < 2; ++c) {
            const double dt = freqs[c] / kRate;
            v[c] = osc(ins.wave, ph[c], dt, ins.duty);
            ph[c] += dt;
            // Keeps the phase within one cycle, in the range 0 to 1.
            ph[c] -= std::floor(ph[c]);
        }
        if (ins.octave > 0) {
            const double o = ins.octave * std::sin(kTau * ph8);
            v[0] += o;
            v[1] += o;
            // The octave sine follows the vibrato but not the detune, and is the same in both
            // channels. It is added before the lowpass, so the filter applies to it too.
            ph8 += 2.0 * f * vib / kRate;
            ph8 -= std::floor(ph8);
        }
        if (ins.lowpass > 0) {
            for (int c = 0; c < 2; ++c) v[c] = lp2[c].run(lp1[c].run(v[c]));
        }
        const double a = env * ins.vol;
        out.add(start + i, v[0] * a * gl, v[1] * a * gr);
        // The echo gets a scaled copy after envelope and pan; the dry signal above keeps its full
        // level.
        if (send) send->add(start + i, v[0] * a * gl * ins.delay, v[1] * a * gr * ins.delay);
    }
}

void render_drum(Loop& out, const std::string& kind, size_t start, double level, Noise& noise) {
    if (kind == "kick") {
        double ph = 0.0;
        for (size_t i = 0; i < size_t(0.30 * kRate); ++i) {
            const double t = double(i) / kRate;
            // The pitch drops from 140 Hz at the hit towards 45 Hz. Phase is summed step by step
            // because the frequency changes from frame to frame.
            const double f = 45.0 + 95.0 * std::exp(-t / 0.035);
            ph += f / kRate;
            const double v = std::sin(kTau * ph) * std::exp(-t / 0.11) * 0.9 * level;
            out.add(start + i, v, v);
        }
    } else if (kind == "snare") {
        OnePole hp;
        hp.set(1800, kRate);
        double ph = 0.0;
        for (size_t i = 0; i < size_t(0.20 * kRate); ++i) {
            const double t = double(i) / kRate;
            double n = noise.next();
            // Subtracting the lowpassed noise from the noise itself leaves the high part, so the
            // OnePole works as a highpass here and in the hat.
            n -= hp.run(n);
            ph += 185.0 / kRate;
            const double v =
                (n * 0.55 * std::exp(-t / 0.06) + std::sin(kTau * ph) * 0.35 * std::exp(-t / 0.04)) * level;
            out.add(start + i, v * 0.95, v);
        }
    } else if (kind == "hat") {
        OnePole hp;
        hp.set(7000, kRate);
        for (size_t i = 0; i < size_t(0.05 * kRate); ++i) {
            const double t = double(i) / kRate;
            double n = noise.next();
            n -= hp.run(n);
            const double v = n * 0.30 * std::exp(-t / 0.012) * level;
            out.add(start + i, v * 0.8, v);
        }
    } else {
        // Row names are not checked while parsing, so an unknown one is only found here, when it
        // has a hit in an arranged bar.
        fail("unknown drum " + kind);
    }
}

// Feedback echo over the loop; run twice round so the tail is in its steady state at the seam.
void add_echo(Loop& out, const Loop& send, size_t delay_frames, double feedback) {
    // Ring buffers one delay long. Their length must not be zero, since pos is taken modulo it.
    std::vector<double> line_l(delay_frames, 0.0), line_r(delay_frames, 0.0);
    size_t pos = 0;
    // The first pass only fills the lines and the second is heard. Neither pos nor the lines are
    // reset between them, so echoes from the end of the song are already sounding at its start.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < send.frames; ++i) {
            // Read before being overwritten, these are the values stored delay_frames ago. A sound
            // on the left is first repeated there at full send level, then on the right at 0.35 of
            // it when feedback is 0.35.
            const double dl = line_l[pos], dr = line_r[pos];
            // Ping-pong: each repeat changes side.
            line_l[pos] = send.left[i] + dr * feedback;
            line_r[pos] = send.right[i] + dl * feedback;
            pos = (pos + 1) % delay_frames;
            if (pass == 1) {
                out.left[i] += dl;
                out.right[i] += dr;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: alder_music <score.txt> <out.ogg>\n");
        return 2;
    }
    const Song song = parse(argv[1]);
    const double beat_s = 60.0 / song.tempo;
    // Loop length from the metre: 8 bars of 4 beats at tempo 120 last 16 s, or 705600 frames.
    const size_t frames = size_t(std::llround(song.bars * song.beats * beat_s * kRate));
    Loop mix(frames), send(frames);
    for (const Note& n : song.notes) {
        const Instrument& ins = song.instruments[n.instrument];
        const size_t start = size_t(std::llround(n.start * beat_s * kRate));
        // The gate closes at 92% of the written length, so repeated notes are heard apart.
        // Instruments without delay skip the echo buffer.
        render_note(mix, ins.delay > 0 ? &send : nullptr, ins, start, n.length * beat_s * 0.92, n.midi);
    }
    // Repeats come three quarters of a beat apart. This has to follow the notes, which fill the
    // send buffer; the drums are added afterwards and stay dry.
    add_echo(mix, send, size_t(0.75 * beat_s * kRate), 0.35);
    Noise noise;
    for (int bar = 0; bar < int(song.arrangement.size()); ++bar) {
        const Groove& g = song.grooves.at(song.arrangement[bar]);
        for (const auto& [kind, steps] : g.rows) {
            for (int s = 0; s < 16; ++s) {
                if (steps[s] != 'x') continue;
                // The 16 steps divide a bar whatever the metre: a step is 0.25 beat with 4 beats
                // and 0.1875 with 3.
                const double beat = bar * song.beats + s * song.beats / 16.0;
                render_drum(mix, kind, size_t(std::llround(beat * beat_s * kRate)), song.drum_level, noise);
            }
        }
    }
    // Level: at most about -16 dBFS RMS and never above -3 dBFS peak, which leaves the sound
    // effects room over the music.
    double peak = 0, sum = 0;
    for (size_t i = 0; i < frames; ++i) {
        peak = std::fmax(peak, std::fmax(std::fabs(mix.left[i]), std::fabs(mix.right[i])));
        sum += mix.left[i] * mix.left[i] + mix.right[i] * mix.right[i];
    }
    const double rms = std::sqrt(sum / (2.0 * frames));
    // Silence would make both divisions for the gain divide by zero.
    if (!(peak > 0)) fail("the song is silent");
    // The smaller gain wins, so both limits hold at this point. A peak of 1 with an RMS of 0.1
    // gives 0.708 and 1.58, so the peak decides; with an RMS of 0.4 the second is 0.395, and
    // loudness decides.
    const double gain = std::fmin(0.708 / peak, 0.158 / rms);
    std::vector<float> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        pcm[2 * i] = float(mix.left[i] * gain);
        pcm[2 * i + 1] = float(mix.right[i] * gain);
    }
    // What offset is left (echo tails, partial cycles) comes off each channel as a constant, which
    // a loop carries over its seam without a step.
    for (int c = 0; c < 2; ++c) {
        // Samples are interleaved, so channel c of frame i is at 2 * i + c and each channel gets
        // its own mean.
        double sum = 0;
        for (size_t i = 0; i < frames; ++i) sum += pcm[2 * i + c];
        const float dc = float(sum / double(frames));
        for (size_t i = 0; i < frames; ++i) pcm[2 * i + c] -= dc;
    }
    const std::vector<uint8_t> ogg = encode_ogg_vorbis(pcm.data(), frames, 2, kRate, 0.3f);
    if (ogg.empty()) fail("the encoder refused the stream");
    std::ofstream f(argv[2], std::ios::binary);
    f.write(reinterpret_cast<const char*>(ogg.data()), std::streamsize(ogg.size()));
    if (!f) fail(std::string("cannot write ") + argv[2]);
    std::printf("alder_music: %s %.1f s, peak %.3f, rms %.3f, gain %.3f\n", argv[2], frames / double(kRate),
                peak * gain, rms * gain, gain);
    return 0;
}
