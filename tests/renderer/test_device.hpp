// A device on the software driver with every feature the adapter offers, shared by a test run.
#pragma once

#include "platform/gpu/gpu.hpp"

namespace alder {

struct TestDevice {
    gpu::Device device;
    gpu::Queue queue;
};

inline TestDevice& test_device() {
    static TestDevice* d = [] {
        gpu::Instance instance(gpu::InstanceDescriptor{.flags = gpu::InstanceFlags::Debug});
        gpu::Adapter adapter = instance.request_adapter().get();
        auto* out = new TestDevice;
        if (!adapter) return out;
        auto r =
            adapter.request_device({.label = "renderer_test_device", .required_features = adapter.features()}).get();
        out->device = r.device;
        out->queue = r.queue;
        return out;
    }();
    return *d;
}

}  // namespace alder
