/*
 * Makes signals and encoded files for the audio tests and measures what comes back. Samples are
 * interleaved floats, so a vector's size divided by the channel count gives its frames. The WAV
 * and MP3 makers convert to 16-bit first, while the Ogg encoder takes the floats directly. The
 * file helpers let a test wait for audio that another thread is writing to disk.
 */
#include "fixtures.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <lame/lame.h>
#include <unistd.h>

#include "ogg_writer.hpp"
#include "wav_writer.hpp"

namespace alder::test {

std::vector<float> sine(double hz, uint32_t rate, uint16_t channels, size_t frames, float amp) {
    std::vector<float> out(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        const float v = amp * float(std::sin(2.0 * M_PI * hz * double(i) / rate));
        // Each channel gets the same value, so a stereo tone is centred.
        for (uint16_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

std::vector<uint8_t> wav16(const std::vector<float>& samples, uint32_t rate, uint16_t channels) {
    return tools::wav_pcm16(tools::to_pcm16(samples), rate, channels);
}

std::vector<uint8_t> ogg(const std::vector<float>& samples, uint32_t rate, uint16_t channels) {
    return tools::encode_ogg_vorbis(samples.data(), samples.size() / channels, channels, rate, 0.4f);
}

std::vector<uint8_t> mp3(const std::vector<float>& samples, uint32_t rate, uint16_t channels) {
    lame_global_flags* lame = lame_init();
    lame_set_in_samplerate(lame, int(rate));
    lame_set_out_samplerate(lame, int(rate));
    lame_set_num_channels(lame, channels);
    lame_set_mode(lame, channels == 1 ? MONO : JOINT_STEREO);
    lame_set_brate(lame, 128);
    lame_set_quality(lame, 5);
    // Applies the settings above, so it must follow them and come before encoding.
    lame_init_params(lame);
    const std::vector<int16_t> pcm = tools::to_pcm16(samples);
    const size_t frames = pcm.size() / channels;
    // LAME's worst case for one encode call is 1.25 times the frames plus 7200 bytes; the other
    // 16384 leave room for the flush. 22050 frames reserve 51146 bytes.
    std::vector<uint8_t> out(frames * 5 / 4 + 7200 + 16384);
    int n;
    if (channels == 1) {
        n = lame_encode_buffer(lame, const_cast<short*>(pcm.data()), nullptr, int(frames), out.data(), int(out.size()));
    } else {
        n = lame_encode_buffer_interleaved(lame, const_cast<short*>(pcm.data()), int(frames), out.data(),
                                           int(out.size()));
    }
    // A negative result is an error code and counts as no output, so the flush then writes from
    // the start.
    size_t used = n > 0 ? size_t(n) : 0;
    // Writes out the frames LAME still buffers; without it the end of the sound would be lost.
    n = lame_encode_flush(lame, out.data() + used, int(out.size() - used));
    used += n > 0 ? size_t(n) : 0;
    lame_close(lame);
    out.resize(used);
    return out;
}

SharedSound sound_of(std::vector<float> samples, uint32_t rate, uint16_t channels) {
    auto s = std::make_shared<SoundData>();
    s->samples = std::move(samples);
    s->sample_rate = rate;
    s->channels = channels;
    return s;
}

// n counts values, not frames. A stride of 2 on stereo data measures the left channel alone: 3, 9,
// 4, 9 gives sqrt(25 / 2). No values give 0.
double rms(const float* v, size_t n, size_t stride) {
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < n; i += stride) {
        sum += double(v[i]) * v[i];
        ++count;
    }
    return count ? std::sqrt(sum / count) : 0.0;
}

// The process id keeps test processes running side by side from sharing a file.
std::string temp_path(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/alder_audio_" + std::to_string(getpid()) + "_" + name;
}

// A file that does not exist yet counts as 0 bytes instead of throwing, so it can be polled.
size_t file_size(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : size_t(n);
}

bool wait_for_disk_audio(const std::string& path, size_t start, size_t frames, uint32_t rate) {
    // Converts the sound's length to 48000 Hz and adds half a second of margin, at 8 bytes per
    // stereo float frame. 22050 frames at 44100 wait for 384000 bytes beyond start.
    const size_t bytes = start + (frames * 48000 / rate + 24000) * 2 * sizeof(float);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (file_size(path) < bytes) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace alder::test
