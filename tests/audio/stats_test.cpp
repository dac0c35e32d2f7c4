/*
 * Checks the audio counters and the optional sample capture kept beside them. A round returns the
 * counters as one line, prints the same line to stderr and starts them again from zero. It also
 * empties the capture, appending the samples to the file that ALDER_AUDIO_DUMP names. That
 * variable belongs to the whole process, so both tests set it just before their rounds and unset
 * it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/audio/stats.hpp"
#include "fixtures.hpp"

namespace alder {
namespace {

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(AudioStats, LineResetsCountersAndFlushAppendsLittleEndianFloats) {
    // 1.0f is 0x3F800000 and -2.0f is 0xC0000000, so with the lowest byte first they end in 0x80,
    // 0x3F and in 0xC0.
    EXPECT_EQ(capture_to_le_bytes({1.0f, -2.0f}), (std::vector<uint8_t>{0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}));

    const std::string path = test::temp_path("capture.raw");
    // Rounds append, so a file left by an earlier run would put stale bytes ahead of the expected
    // ones.
    std::remove(path.c_str());
    auto stats = audio_stats_new(true);
    stats->blocks = 7;
    stats->late = 1;
    stats->max_mix_us = 250;
    stats->clipped = 3;
    stats->underruns = 2;
    const float block[4] = {0.5f, -0.5f, 1.0f, 0.25f};
    audio_capture_append(*stats, block, 4);
    setenv("ALDER_AUDIO_DUMP", path.c_str(), 1);
    testing::internal::CaptureStderr();
    const std::string line = audio_stats_round(*stats);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, "alder audio: blocks=7 late=1 max_mix_us=250 clipped=3 underruns=2");
    EXPECT_EQ(printed, line + "\n");
    EXPECT_EQ(stats->blocks.load(), 0u);
    EXPECT_EQ(stats->underruns.load(), 0u);
    // The second round must add to the file: 4 samples, then 2 more, make the 6 compared below.
    audio_capture_append(*stats, block, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_stats_round(*stats), "alder audio: blocks=0 late=0 max_mix_us=0 clipped=0 underruns=0");
    testing::internal::GetCapturedStderr();
    unsetenv("ALDER_AUDIO_DUMP");
    std::vector<uint8_t> expected = capture_to_le_bytes({0.5f, -0.5f, 1.0f, 0.25f, 0.5f, -0.5f});
    EXPECT_EQ(read_all(path), expected);
    std::remove(path.c_str());
}

TEST(AudioStats, CaptureSkipsBusyFullAndUnwritable) {
    auto stats = audio_stats_new(true);
    const float block[2] = {0.1f, 0.2f};
    {
        // This thread holds the lock itself, so an append that waited for it would hang here; it
        // has to drop the block instead.
        std::lock_guard hold(stats->capture->mutex);
        audio_capture_append(*stats, block, 2);
    }
    EXPECT_TRUE(stats->capture->samples.empty());
    // Room for one sample is left and the block has two: the block is dropped whole, not cut to
    // fit.
    stats->capture->samples.resize(kCaptureCapacity - 1);
    audio_capture_append(*stats, block, 2);
    EXPECT_EQ(stats->capture->samples.size(), kCaptureCapacity - 1);

    setenv("ALDER_AUDIO_DUMP", "/nonexistent-folder/x.raw", 1);
    testing::internal::CaptureStderr();
    audio_stats_round(*stats);
    testing::internal::GetCapturedStderr();
    unsetenv("ALDER_AUDIO_DUMP");
    EXPECT_TRUE(stats->capture->samples.empty());  // emptied even though nothing was written

    auto plain = audio_stats_new(false);
    audio_capture_append(*plain, block, 2);  // no capture: nothing happens
    EXPECT_FALSE(plain->capture);
}

}  // namespace
}  // namespace alder
