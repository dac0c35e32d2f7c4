/*
 * Turns a whole sound file held in memory into interleaved float samples with a channel count and
 * a rate. decode_sound_file picks a decoder from the path's extension and falls back to trying
 * them in turn, so a wrongly named file can still load. WAV is parsed here, first by fixed offsets
 * and then by a chunk walk, while Ogg Vorbis and MP3 go through reader classes that wrap
 * libvorbisfile and mpg123. Both readers need a successful open before they yield 16-bit samples,
 * which are scaled to floats as they arrive. Failure is reported as an empty optional or false.
 */
#include "engine/audio/decode.hpp"

#include "engine/core/switches.hpp"

#include <cstring>
#include <string>

#include <mpg123.h>
#include <vorbis/vorbisfile.h>

namespace alder {

namespace {

// Little-endian reads without a bounds check: the caller must know that the bytes at this offset
// exist.
uint16_t rd16(ByteSpan b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t rd32(ByteSpan b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
// Checks the bounds itself, so a scan near the end of the data gets false.
bool id_at(ByteSpan b, size_t at, const char* id) {
    return at + 4 <= b.size() && std::memcmp(b.data() + at, id, 4) == 0;
}

// Only 8 and 16 bits are converted. Any other depth gives nothing, and decode_wav then moves on to
// the chunk walk.
std::optional<SoundData> convert_pcm(ByteSpan data, uint16_t bits, uint16_t channels, uint32_t rate) {
    SoundData out;
    if (bits == 8) {
        out.samples = pcm8_to_f32(data);
    } else if (bits == 16) {
        out.samples = pcm16_to_f32(data);
    } else {
        return std::nullopt;
    }
    out.channels = channels;
    out.sample_rate = rate;
    return out;
}

// Canonical layout: "fmt " of 16 bytes at offset 12, chunks scanned from offset 36.
std::optional<SoundData> wav_fixed_offsets(ByteSpan b) {
    // These reads reach offset 35 and rely on decode_wav having refused anything under 44 bytes.
    const uint16_t channels = rd16(b, 22);
    const uint32_t rate = rd32(b, 24);
    const uint16_t bits = rd16(b, 34);
    // 64 bits wide, so adding a chunk's 32-bit size cannot wrap around and send the scan
    // backwards.
    uint64_t pos = 36;
    while (pos + 8 < b.size()) {
        const uint64_t size = rd32(b, pos + 4);
        if (id_at(b, pos, "data")) {
            const uint64_t begin = pos + 8;
            // The stated size may exceed what is there, as in a truncated file: with begin 44,
            // size 1000 and 544 bytes in all, end is 544 and 500 bytes are converted.
            const uint64_t end = std::min<uint64_t>(begin + size, b.size());
            return convert_pcm(b.subspan(begin, end - begin), bits, channels, rate);
        }
        pos += 8 + size;
    }
    return std::nullopt;
}

// Any chunk order, word-aligned chunks, longer or extensible format chunks.
std::optional<SoundData> wav_chunk_walk(ByteSpan b) {
    bool have_fmt = false;
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    bool have_data = false;
    ByteSpan data;
    uint64_t pos = 12;
    while (pos + 8 < b.size() && !(have_fmt && have_data)) {
        const uint64_t size = rd32(b, pos + 4);
        const uint64_t begin = pos + 8;
        if (id_at(b, pos, "fmt ") && !have_fmt && size >= 16 && begin + 16 <= b.size()) {
            uint16_t tag = rd16(b, begin);
            // 0xFFFE marks an extensible format, whose real code is the first two bytes of the
            // GUID at offset 24 of the chunk. Hence the need for 26 readable bytes.
            if (tag == 0xFFFE && size >= 40 && begin + 26 <= b.size()) tag = rd16(b, begin + 24);
            // Only integer PCM (1) goes on; float or compressed data would turn to noise in
            // convert_pcm.
            if (tag != 1) return std::nullopt;
            channels = rd16(b, begin + 2);
            rate = rd32(b, begin + 4);
            bits = rd16(b, begin + 14);
            have_fmt = true;
        } else if (id_at(b, pos, "data") && !have_data) {
            const uint64_t end = std::min<uint64_t>(begin + size, b.size());
            data = b.subspan(begin, end - begin);
            have_data = true;
        }
        // Chunks start on even offsets, so an odd size is followed by a pad byte: begin 44 and
        // size 5 put the next chunk at 50.
        pos = begin + size + (size & 1);
    }
    if (!have_fmt || !have_data) return std::nullopt;
    return convert_pcm(data, bits, channels, rate);
}

struct MemoryFile {
    ByteSpan bytes;
    size_t pos = 0;
};

// Read callback for libvorbisfile with the contract of fread: it returns whole items, and 0 at the
// end. The copy is limited to what remains, so pos never passes the end of the bytes.
size_t mem_read(void* dst, size_t size, size_t count, void* src) {
    auto* f = static_cast<MemoryFile*>(src);
    if (size == 0) return 0;
    const size_t want = size * count;
    const size_t n = std::min(want, f->bytes.size() - f->pos);
    if (n == 0) return 0;
    std::memcpy(dst, f->bytes.data() + f->pos, n);
    f->pos += n;
    return n / size;
}

void mpg123_init_once() {
    // A static local is initialised once, even when several threads open their first reader
    // together.
    static const int ok = mpg123_init();
    (void)ok;
}

// Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
void append_s16(std::vector<float>& out, const int16_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(float(s[i]) / 32768.0f);
}

}  // namespace

bool ends_with_ext(std::string_view lowered, std::string_view ext) {
    // Always compares the last four bytes, so an ext of any other length never matches.
    return lowered.size() >= 4 && lowered.substr(lowered.size() - 4) == ext;
}

std::vector<float> pcm8_to_f32(ByteSpan bytes) {
    std::vector<float> out(bytes.size());
    // 8-bit WAV samples are unsigned with silence at 128: 0 becomes -1.0, 128 becomes 0.0 and 255
    // about 0.992.
    for (size_t i = 0; i < bytes.size(); ++i) out[i] = (float(bytes[i]) - 128.0f) / 128.0f;
    return out;
}

std::vector<float> pcm16_to_f32(ByteSpan bytes) {
    std::vector<float> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = float(int16_t(rd16(bytes, 2 * i))) / 32768.0f;
    }
    return out;
}

std::optional<SoundData> decode_wav(ByteSpan b) {
    if (b.size() < 44 || !id_at(b, 0, "RIFF") || !id_at(b, 8, "WAVE")) return std::nullopt;
    // A 16-byte format chunk ends at 12 + 8 + 16 = 36, where the fixed-offset scan starts.
    if (id_at(b, 12, "fmt ") && rd32(b, 16) == 16) {
        if (auto fast = wav_fixed_offsets(b)) return fast;
    }
    return wav_chunk_walk(b);
}

// Lives on the heap because libvorbisfile keeps the address of file as its data source; neither
// member may move while the stream is open.
struct OggReader::Impl {
    MemoryFile file;
    OggVorbis_File vf;
};

OggReader::OggReader() = default;

OggReader::~OggReader() {
    if (impl_) {
        ov_clear(&impl_->vf);
        delete impl_;
    }
}

bool OggReader::open(ByteSpan bytes) {
    // One reader serves one stream. After a failed open, impl_ is still null and open may be
    // called again.
    if (impl_) return false;
    auto* impl = new Impl{MemoryFile{bytes, 0}, {}};
    // With no seek or tell callback the stream counts as unseekable and is read strictly forward.
    // Nothing needs closing, since the bytes belong to the caller.
    ov_callbacks cb{mem_read, nullptr, nullptr, nullptr};
    if (ov_open_callbacks(&impl->file, &impl->vf, nullptr, 0, cb) != 0) {
        delete impl;
        return false;
    }
    impl_ = impl;
    const vorbis_info* info = ov_info(&impl_->vf, -1);
    rate_ = info ? uint32_t(info->rate) : 0;
    channels_ = info ? uint16_t(uint8_t(info->channels)) : 0;
    return true;
}

long OggReader::read(int16_t* out, size_t max) {
    if (!impl_) return -1;
    int section = 0;
    // max counts samples and ov_read counts bytes. The cap of 65536 keeps the value within int, so
    // one call may return fewer samples than asked for.
    const int bytes = int(std::min<size_t>(max * 2, 1 << 16));
    const long got = ov_read(&impl_->vf, reinterpret_cast<char*>(out), bytes, 0, 2, 1, &section);
    if (got < 0) return -1;
    return got / 2;
}

std::optional<SoundData> decode_ogg_vorbis(ByteSpan bytes) {
    OggReader reader;
    if (!reader.open(bytes)) return std::nullopt;
    SoundData out;
    out.sample_rate = reader.sample_rate();
    out.channels = reader.channels();
    int16_t pcm[4096];
    for (;;) {
        const long n = reader.read(pcm, 4096);
        // The end and a bad packet both stop the loop. Samples decoded so far are kept, and only
        // an empty result counts as failure.
        if (n <= 0) break;
        append_s16(out.samples, pcm, size_t(n));
    }
    if (out.samples.empty()) return std::nullopt;
    return out;
}

Mp3Reader::Mp3Reader() = default;

Mp3Reader::~Mp3Reader() {
    if (handle_) mpg123_delete(static_cast<mpg123_handle*>(handle_));
}

bool Mp3Reader::open(ByteSpan bytes) {
    if (handle_) return false;
    mpg123_init_once();
    int err = 0;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (!mh) return false;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // Clears the default output formats, then allows 16-bit signed alone at each rate, because
    // next_frame hands the decoder's buffer out as int16_t.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    size_t nrates = 0;
    mpg123_rates(&rates, &nrates);
    for (size_t i = 0; i < nrates; ++i) {
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }
    if (mpg123_open_feed(mh) != MPG123_OK ||
        (!bytes.empty() && mpg123_feed(mh, bytes.data(), bytes.size()) != MPG123_OK)) {
        mpg123_delete(mh);
        return false;
    }
    handle_ = mh;
    return true;
}

// The samples stay in mpg123's own buffer, so the caller must use them before the next call;
// decode_mp3 appends them at once.
bool Mp3Reader::next_frame(const int16_t** samples, size_t* count, uint16_t* channels, uint32_t* rate) {
    auto* mh = static_cast<mpg123_handle*>(handle_);
    if (!mh) return false;
    for (;;) {
        off_t frame = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int ret = mpg123_decode_frame(mh, &frame, &audio, &bytes);
        // Announces the format before the samples it applies to. It is stored in the members so
        // that the frames that follow can report it.
        if (ret == MPG123_NEW_FORMAT) {
            long r = 0;
            int ch = 0, enc = 0;
            if (mpg123_getformat(mh, &r, &ch, &enc) == MPG123_OK) {
                rate_ = r > 0 ? uint32_t(r) : 0;
                channels_ = ch > 0 ? uint16_t(ch) : 0;
            }
            if (bytes == 0) continue;
        } else if (ret != MPG123_OK) {
            return false;
        }
        if (bytes < 2 || !audio) continue;
        *samples = reinterpret_cast<const int16_t*>(audio);
        *count = bytes / 2;
        *channels = channels_;
        *rate = rate_;
        return true;
    }
}

std::optional<SoundData> decode_mp3(ByteSpan bytes) {
    Mp3Reader reader;
    if (!reader.open(bytes)) return std::nullopt;
    SoundData out;
    const int16_t* pcm = nullptr;
    size_t n = 0;
    uint16_t ch = 0;
    uint32_t rate = 0;
    while (reader.next_frame(&pcm, &n, &ch, &rate)) {
        if (out.sample_rate == 0 && rate != 0) {
            out.sample_rate = rate;
            out.channels = ch;
        }
        append_s16(out.samples, pcm, n);
    }
    if (out.samples.empty()) return std::nullopt;
    return out;
}

std::optional<SoundData> decode_sound_file(std::string_view path, ByteSpan bytes) {
    const std::string lower = lower_ascii(path);
    std::optional<SoundData> out;
    if (ends_with_ext(lower, ".ogg")) {
        out = decode_ogg_vorbis(bytes);
    } else if (ends_with_ext(lower, ".mp3")) {
        out = decode_mp3(bytes);
    } else if (ends_with_ext(lower, ".wav")) {
        out = decode_wav(bytes);
    }
    // A failed decoder leaves out empty and the search goes on: WAV data named "a.ogg" is refused
    // by the Vorbis reader, then read by decode_wav.
    if (out) return out;
    if ((out = decode_wav(bytes))) return out;
    if ((out = decode_ogg_vorbis(bytes))) return out;
    return decode_mp3(bytes);
}

}  // namespace alder
