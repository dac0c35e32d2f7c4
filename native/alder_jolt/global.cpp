// Process-wide set-up of the bridge and the conversions used at its boundary.
#include <BulletCollision/CollisionDispatch/btManifoldResult.h>
#include <LinearMath/btScalar.h>

#include <algorithm>
#include <cstdio>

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

extern "C" const char* alder_jolt_version(void) {
    // The shared libraries are versioned by their soname, so the headers' version is the
    // version of the library the program runs with.
    static const char* text = [] {
        static char buf[64];
        int v = btGetVersion();
        std::snprintf(buf, sizeof buf, "Bullet %d.%02d / alder_jolt 0.1", v / 100, v % 100);
        return buf;
    }();
    return text;
}
