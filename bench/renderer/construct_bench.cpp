// Renderer construction on the GPU device of this machine (headless): the time renderer_new takes
// and the resident memory it adds, at 800 x 600 and 1920 x 1080. Goals: under 400 ms, and under
// 300 MiB added at 800 x 600. Each size is built --runs times (default 3); the median time and
// the memory added by the first build are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/renderer/core/mod.hpp"
#include "platform/gpu/gpu.hpp"

namespace {

double resident_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[++i]));
    gpu::Instance instance(gpu::InstanceDescriptor{});
    gpu::Adapter adapter = instance.request_adapter().get();
    if (!adapter) {
        std::fprintf(stderr, "construct_bench: no adapter\n");
        return 1;
    }
    auto dq = adapter.request_device({.label = "construct_bench", .required_features = adapter.features()}).get();
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{800, 600}, {1920, 1080}}) {
        std::vector<double> ms;
        double added = 0.0;
        for (int run = 0; run < runs; ++run) {
            const double before = resident_mib();
            const auto start = std::chrono::steady_clock::now();
            {
                alder::Renderer r =
                    alder::renderer_new(dq.device, dq.queue, std::nullopt,
                                        {.format = gpu::TextureFormat::Rgba8Unorm, .width = w, .height = h}, w, h);
                ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                dq.device.poll(gpu::PollType::Wait);
                if (run == 0) added = resident_mib() - before;
            }
            dq.device.poll(gpu::PollType::Wait);
        }
        std::sort(ms.begin(), ms.end());
        std::printf(
            "renderer construction %ux%u: median %.1f ms (min %.1f, max %.1f, %d runs), resident memory added %.1f MiB\n",
            w, h, ms[ms.size() / 2], ms.front(), ms.back(), runs, added);
    }
    return 0;
}
