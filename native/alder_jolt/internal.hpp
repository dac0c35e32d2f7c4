// Records shared by the bridge's source files; nothing outside this folder includes it.
//
// Building on them: a body of any kind takes a slot (body_slot_acquire), binds its Bullet object
// (body_slot_bind), is added to `dynamics` and marks the record `added`; body_slot_free undoes
// all of it. Objects that are not bodies (a character's own collision object) carry no record and
// keep Bullet's group and mask filtering. Queries of one's own go through `dynamics` and filter
// with mask_accepts_layer or layers_collide.
//
// Frames: a body's position in the interface is its shape's origin. Bullet places a rigid body
// at its centre of mass with its principal axes, so each shape keeps the transform of that
// "body frame" in its origin frame (`to_body`) and every transform is converted at the boundary.
#pragma once

#include <BulletCollision/BroadphaseCollision/btOverlappingPairCache.h>
#include <BulletCollision/CollisionDispatch/btCollisionDispatcher.h>
#include <BulletCollision/CollisionShapes/btCollisionShape.h>
#include <BulletCollision/CollisionShapes/btConvexShape.h>
#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>
#include <BulletDynamics/ConstraintSolver/btContactSolverInfo.h>
#include <BulletDynamics/ConstraintSolver/btTypedConstraint.h>
#include <BulletDynamics/Dynamics/btRigidBody.h>
#include <BulletSoftBody/btSoftBody.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <LinearMath/btTransform.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "alder/alder_jolt.h"
#include "base/slot_pool.hpp"
#include "contact_queue.hpp"

class btBroadphaseInterface;
class btCollisionConfiguration;
class btConstraintSolver;

namespace alder::jolt {

// ---- global state ----

// Successful alder_jolt_init calls not yet matched by a shutdown.
std::atomic<uint32_t>& init_count();
// Bullet's process-wide rules for a contact's materials: the geometric mean of the frictions
// and the larger restitution.
void install_material_rules();

// ---- conversions at the boundary ----

inline bool finite3(const float* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
inline btVector3 vec_in(const float* v) { return btVector3(v[0], v[1], v[2]); }
inline void vec_out(const btVector3& v, float* out) {
    out[0] = v.x();
    out[1] = v.y();
    out[2] = v.z();
}
// A finite quaternion of usable length, normalised; false for NaN, infinity or (near) zero.
bool quat_in(const float* q, btQuaternion& out);
inline void quat_out(const btQuaternion& q, float* out) {
    out[0] = q.x();
    out[1] = q.y();
    out[2] = q.z();
    out[3] = q.w();
}
// 7 floats (position, rotation) to a transform; false when any part is unusable.
bool transform_in(const float* t, btTransform& out);
void transform_out(const btTransform& t, float* out);
inline void identity_transform_out(float* out) {
    const float id[7] = {0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 7; ++i) out[i] = id[i];
}

// ---- shapes ----

// Bounds on what one call may ask the bridge to allocate: a height field's samples per side
// (64 MiB of samples) and the parts of one collision-group table (1 MiB).
constexpr uint32_t max_height_field_samples = 4096;
constexpr uint32_t max_group_parts = 1024;

enum class ShapeKind : uint8_t {
    box,
    sphere,
    capsule,
    cylinder,
    convex_hull,
    mesh,
    height_field,
    compound,
    offset_center_of_mass,
};

}  // namespace alder::jolt

// Reference counted; the constructors' result owns one reference. Bodies, compounds and offset
// shapes hold references of their own.
struct PhysicsShape {
    ~PhysicsShape() {  // Bullet's shapes before the storage they point into
        bt.reset();
        owned.clear();
    }
    std::atomic<uint32_t> refs{1};
    alder::jolt::ShapeKind kind = alder::jolt::ShapeKind::box;
    // The Bullet shape, expressed in the body frame (centre of mass, principal axes).
    std::unique_ptr<btCollisionShape> bt;
    // Further Bullet shapes this one owns (wrapped children).
    std::vector<std::unique_ptr<btCollisionShape>> owned;
    // The convex part a sweep can use (null for meshes, height fields and compounds), and its
    // placement in the body frame.
    const btConvexShape* convex = nullptr;
    btTransform convex_in_body = btTransform::getIdentity();
    // Body frame in the origin frame, and its inverse.
    btTransform to_body = btTransform::getIdentity();
    btTransform from_body = btTransform::getIdentity();
    // Principal moments of inertia for a mass of 1 kg.
    btVector3 inertia_per_kg{0, 0, 0};
    float volume = 0;
    // Local bounds in the origin frame.
    btVector3 bounds_min{0, 0, 0};
    btVector3 bounds_max{0, 0, 0};

    // Construction parameters, kept so that a scaled copy can be built from them.
    btVector3 dims{0, 0, 0};        // box half extents; capsule/cylinder: y = half height
    float radius = 0;               // sphere/capsule/cylinder radius
    float convex_radius = 0;        // box, cylinder, hull
    std::vector<btVector3> points;  // hull points, mesh vertices (origin frame)
    std::vector<uint32_t> indices;  // mesh triangles after sanitising
    std::vector<float> samples;     // height field, row after row
    uint32_t sample_count = 0;
    uint32_t block_size = 0;
    btVector3 offset{0, 0, 0};            // height field offset; centre-of-mass offset
    btVector3 scale{1, 1, 1};             // height field scale
    std::vector<PhysicsShape*> children;  // one reference each
    std::vector<btTransform> placements;  // compound children, origin frame

    // Storage Bullet's mesh and height field shapes point into.
    std::vector<float> mesh_vertices;
    std::vector<int> mesh_indices;
    std::unique_ptr<btTriangleIndexVertexArray> mesh_interface;
};

namespace alder::jolt {

void shape_add_ref(PhysicsShape* s);
void shape_release(PhysicsShape* s);

// ---- bodies ----

enum class MotionType : uint8_t { static_body = 0, kinematic = 1, dynamic = 2 };
inline MotionType motion_from_code(int64_t code) {
    if (code == 0) return MotionType::static_body;
    if (code == 1) return MotionType::kinematic;
    return MotionType::dynamic;
}

// Collision groups of jointed figures: sub-groups of one table that do not collide pairwise.
struct GroupFilterTable {
    uint32_t count = 0;
    std::vector<uint8_t> collides;  // count * count, symmetric
    bool can_collide(uint32_t a, uint32_t b) const {
        if (a >= count || b >= count) return true;
        return collides[size_t(a) * count + b] != 0;
    }
};

// Body handles are the identifiers of a generational slot pool: slot number (index + 1) in the
// low 23 bits, the slot's generation in the next 8, so a handle is the body identifier + 1 with
// the identifier's index in its low bits. A handle whose generation no longer matches is stale.
using BodyLayout = alder::SlotLayout<23, 8>;

struct BodyRecord {
    uint32_t index = 0;
    uint32_t generation = 0;  // of the slot while this record lives in it
    bool live = false;
    bool added = false;
    // Exactly one of these is set while live; the world owns the object.
    btRigidBody* rigid = nullptr;
    btSoftBody* soft = nullptr;
    PhysicsShape* shape = nullptr;  // one reference while live (rigid bodies)
    MotionType motion = MotionType::dynamic;
    uint16_t layer = 0;
    bool sensor = false;
    bool allow_sleeping = true;
    bool continuous = false;
    float gravity_factor = 1;
    float mass = 0;                  // of a dynamic body: what its mass properties were made from
    btVector3 inv_inertia{0, 0, 0};  // of a dynamic body, principal axes
    uint64_t user_data = 0;
    // Forces added since the last step, applied in each of its collision steps.
    btVector3 force{0, 0, 0};
    btVector3 torque{0, 0, 0};
    bool has_force = false;
    std::shared_ptr<const GroupFilterTable> group_table;
    uint32_t group_id = 0;
    uint32_t sub_group = 0;

    btCollisionObject* object() const {
        return rigid ? static_cast<btCollisionObject*>(rigid) : static_cast<btCollisionObject*>(soft);
    }
    uint64_t handle() const { return BodyLayout::encode(index, generation); }
    uint32_t id() const { return uint32_t(handle() - 1); }
};

// The body record of a Bullet object of the world (its user pointer), or null.
inline BodyRecord* record_of(const btCollisionObject* o) {
    return o ? static_cast<BodyRecord*>(o->getUserPointer()) : nullptr;
}
inline uint64_t handle_of(const btCollisionObject* o) {
    BodyRecord* r = record_of(o);
    return r ? r->handle() : 0;
}

}  // namespace alder::jolt

// ---- constraints ----

// Reference counted: the handle owns one reference, the world another while it is added. The
// Bullet objects go with the last reference, the record itself only with its world, so that a
// handle already destroyed still names a valid record (and a second destroy does nothing).
struct PhysicsConstraint {
    std::atomic<uint32_t> refs{1};
    std::unique_ptr<btTypedConstraint> bt;
    PhysicsWorld* owner = nullptr;  // the world it was made in
    PhysicsWorld* world = nullptr;  // while added
    bool handle_destroyed = false;
    uint32_t body1 = 0;             // body identifiers; UINT32_MAX: the world
    uint32_t body2 = UINT32_MAX;
    // Extra Bullet objects the constraint uses (a distance joint's own parts).
    std::vector<std::unique_ptr<btTypedConstraint>> parts;
};

// ---- worlds ----

struct PhysicsWorld;

namespace alder::jolt {

// Decides pairs for the broad phase and again before the narrow phase: the layer matrix, the
// rule that layer 0 meets only the broad-phase layer of moving objects, and collision groups.
struct LayerOverlapFilter : btOverlapFilterCallback {
    PhysicsWorld* world = nullptr;
    bool needBroadphaseCollision(btBroadphaseProxy* a, btBroadphaseProxy* b) const override;
};

struct LayerDispatcher : btCollisionDispatcher {
    PhysicsWorld* world = nullptr;
    explicit LayerDispatcher(btCollisionConfiguration* c) : btCollisionDispatcher(c) {}
    bool needsCollision(const btCollisionObject* a, const btCollisionObject* b) override;
    static void near_callback(btBroadphasePair& pair, btCollisionDispatcher& d, const btDispatcherInfo& info);
};

// True when bodies of the two layers may collide in the world.
bool layers_collide(const PhysicsWorld& w, uint32_t a, uint32_t b);
// True when two bodies may collide: layers, collision groups and motion types.
bool bodies_collide(const PhysicsWorld& w, const BodyRecord& a, const BodyRecord& b);

// Query masks: bit n selects object layer n; broad-phase layer 1 is searched only for bits 1-15.
bool mask_accepts_layer(uint32_t mask, uint32_t layer);

}  // namespace alder::jolt

struct PhysicsWorld {
    // Resolved descriptor.
    uint32_t max_bodies = 0;
    uint32_t max_body_pairs = 0;
    uint32_t max_contact_constraints = 0;
    uint32_t num_threads = 0;  // kept and reported; the world steps on the calling thread
    uint32_t temp_allocator_size = 0;
    btVector3 gravity{0, 0, 0};

    // Row i bit j: layers i and j collide. Always symmetric.
    std::array<uint16_t, 16> layer_pairs{};

    alder::jolt::LayerOverlapFilter overlap_filter;
    std::unique_ptr<btCollisionConfiguration> configuration;
    std::unique_ptr<alder::jolt::LayerDispatcher> dispatcher;
    std::unique_ptr<btBroadphaseInterface> broad_phase;
    std::unique_ptr<btConstraintSolver> solver;
    std::unique_ptr<btSoftRigidDynamicsWorld> dynamics;  // every world is a soft-rigid world

    // Body slots; records have stable addresses (Bullet objects point at them). A released
    // slot keeps its dead record until it is taken again.
    alder::SlotPool<std::unique_ptr<alder::jolt::BodyRecord>, alder::jolt::BodyLayout> bodies;
    // Released slots, oldest first. The oldest is reused first, so a slot's 8-bit generation
    // wraps only after every free slot has been reused 256 times; the pool's own free list
    // (newest first) holds at most the one slot being taken.
    std::deque<uint32_t> free_bodies;
    uint32_t body_count = 0;
    std::vector<uint32_t> forced;  // slots with forces pending for the next step

    std::vector<PhysicsConstraint*> constraints;  // added to this world, one reference each
    std::vector<std::unique_ptr<PhysicsConstraint>> constraint_records;  // every one made here
    uint32_t kinematic_count = 0;                 // kinematic bodies, integrated by the bridge

    alder::jolt::ContactQueue contacts;
    // Touching pairs after the last collision step: (lower id << 32 | higher id), sorted.
    std::vector<uint64_t> touching;
    std::vector<uint64_t> touching_scratch;
};

namespace alder::jolt {

// ---- body slots (also used for soft bodies and vehicle chassis) ----

// The live body named by a handle of this world; null for 0, stale or unknown handles.
BodyRecord* body_lookup(PhysicsWorld* w, uint64_t handle);
// A fresh slot, or null when the world holds its maximum number of bodies.
BodyRecord* body_slot_acquire(PhysicsWorld& w);
// Links a created Bullet object to its record (user pointer, filter groups) and marks it live.
void body_slot_bind(BodyRecord& r, btCollisionObject* o);
// Removes the object from the world if added, deletes it, drops the shape reference and frees
// the slot for reuse with the next generation.
void body_slot_free(PhysicsWorld& w, BodyRecord& r);

// Velocity limits of rigid bodies: 500 m/s and a quarter turn per step at 60 Hz.
constexpr btScalar max_linear_velocity = 500;
constexpr btScalar max_angular_velocity = btScalar(0.25 * 3.14159265358979 * 60);
// v shortened to at most max; huge finite components do not overflow on the way.
btVector3 clamp_length(const btVector3& v, btScalar max);
// Both velocities of the body within the limits.
void clamp_velocities(btRigidBody& b);

// The origin transform of a rigid body, and setting it (teleport; velocities unchanged).
btTransform body_origin_transform(const BodyRecord& r);
void body_set_origin_transform(PhysicsWorld& w, BodyRecord& r, const btTransform& origin);

// The solver settings every world uses (the direct-Bullet benchmark scene uses them too).
void configure_solver(btContactSolverInfo& info);

// Adds the contact events of the collision step just done (comparison with the last one).
void contacts_after_step(PhysicsWorld& w);

// Constraints of the world that involve the body are taken out of the world before it goes.
void constraints_on_body_destroy(PhysicsWorld& w, const BodyRecord& r);
// Takes every constraint out of the world before its bodies go; the records go with the world.
void constraints_on_world_destroy(PhysicsWorld& w);

}  // namespace alder::jolt
