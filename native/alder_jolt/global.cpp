// Process-wide set-up of the bridge and the conversions used at its boundary.
#include <BulletCollision/CollisionDispatch/btManifoldResult.h>
#include <LinearMath/btAlignedAllocator.h>
#include <LinearMath/btScalar.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "internal.hpp"

namespace alder::jolt {

std::atomic<uint32_t>& init_count() {
    static std::atomic<uint32_t> count{0};
    return count;
}

namespace {

// Combined materials of a contact: geometric mean of the frictions, the larger restitution.
btScalar combined_friction(const btCollisionObject* a, const btCollisionObject* b) {
    return std::sqrt(std::max<btScalar>(0, a->getFriction() * b->getFriction()));
}
btScalar combined_restitution(const btCollisionObject* a, const btCollisionObject* b) {
    return std::max(a->getRestitution(), b->getRestitution());
}

}  // namespace

void install_material_rules() {
    gCalculateCombinedFrictionCallback = combined_friction;
    gCalculateCombinedRestitutionCallback = combined_restitution;
}

bool quat_in(const float* q, btQuaternion& out) {
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(q[i])) return false;
    btQuaternion v(q[0], q[1], q[2], q[3]);
    btScalar len2 = v.length2();
    if (!(len2 > btScalar(1e-12))) return false;
    out = v / std::sqrt(len2);
    return true;
}

bool transform_in(const float* t, btTransform& out) {
    btQuaternion q;
    if (!finite3(t) || !quat_in(t + 3, q)) return false;
    out = btTransform(q, vec_in(t));
    return true;
}

void transform_out(const btTransform& t, float* out) {
    vec_out(t.getOrigin(), out);
    quat_out(t.getRotation(), out + 3);
}

}  // namespace alder::jolt

using namespace alder::jolt;

extern "C" int32_t alder_jolt_init(void) {
    if (init_count().fetch_add(1) != 0) return 0;
    install_material_rules();
    return 0;
}

extern "C" void alder_jolt_shutdown(void) {
    // The material callbacks are plain functions and may stay installed.
    init_count().fetch_sub(1);
}

namespace {

// "3.24" from the file name of the loaded LinearMath library ("libLinearMath.so.3.24"), or the
// headers' version when the library is linked statically.
std::string linked_version() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&btAlignedAllocInternal), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        size_t at = path.rfind(".so.");
        if (at != std::string::npos && at + 4 < path.size()) return path.substr(at + 4);
    }
    int v = btGetVersion();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d.%02d", v / 100, v % 100);
    return buf;
}

}  // namespace

extern "C" const char* alder_jolt_version(void) {
    static const std::string text = "Bullet " + linked_version() + " / alder_jolt 0.1";
    return text.c_str();
}
