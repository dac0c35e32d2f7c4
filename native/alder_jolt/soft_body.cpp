// Soft bodies: Bullet soft bodies built from vertex and face arrays, addressed by body handles.
#include <BulletSoftBody/btSoftBody.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>

#include <algorithm>
#include <cmath>

#include "internal.hpp"

using namespace alder::jolt;

namespace {

// Edge, shear and bend stiffness from a compliance (metres per newton): 1 for rigid edges,
// falling towards 0 as the compliance grows.
btScalar stiffness_of(float compliance) {
    // The negated test also catches NaN, which compares false with everything, so zero, negative
    // and NaN compliance all give a rigid edge.
    if (!(compliance > 0)) return 1;
    // A compliance of 1e-4 gives 1 / (1 + 1) = 0.5, and 1e-3 gives 1 / 11, about 0.09.
    return btScalar(1) / (1 + btScalar(compliance) * 1e4f);
}

bool faces_valid(const uint32_t* faces, uint32_t face_count, uint32_t vertex_count) {
    // The counter is 64 bits wide because three times a large face count no longer fits in 32
    // bits.
    for (uint64_t i = 0; i < uint64_t(face_count) * 3; ++i)
        if (faces[i] >= vertex_count) return false;
    for (uint32_t f = 0; f < face_count; ++f) {
        const uint32_t* t = faces + 3 * f;
        // A triangle such as (4, 4, 7) is refused, since its edges would include a link from a
        // vertex to itself.
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return false;
    }
    return true;
}

bool vertices_valid(const float* vertices, uint32_t count) {
    // Each vertex is four floats: x, y, z and inverse mass. The mass is checked for finiteness
    // along with the position.
    for (uint64_t i = 0; i < uint64_t(count) * 4; ++i)
        if (!std::isfinite(vertices[i])) return false;
    for (uint32_t v = 0; v < count; ++v)
        if (vertices[4 * v + 3] < 0) return false;
    return true;
}

// Bullet's soft bodies all fall with the world's gravity; before each collision step a soft
// body with another gravity factor gets the difference as a force on each free vertex.
void soft_gravity_factors(btDynamicsWorld* dynamics, btScalar) {
    auto* soft_world = static_cast<btSoftRigidDynamicsWorld*>(dynamics);
    const btVector3& g = soft_world->getWorldInfo().m_gravity;
    btSoftBodyArray& bodies = soft_world->getSoftBodyArray();
    for (int b = 0; b < bodies.size(); ++b) {
        const BodyRecord* r = record_of(bodies[b]);
        if (!r || r->gravity_factor == 1) continue;
        // The world has already supplied a factor of 1, so only the rest is added: factor 0 gives
        // -g and cancels the fall, factor 3 gives 2g more.
        btVector3 per_kg = g * btScalar(r->gravity_factor - 1);
        btSoftBody::tNodeArray& nodes = bodies[b]->m_nodes;
        for (int i = 0; i < nodes.size(); ++i)
            if (nodes[i].m_im > 0) nodes[i].m_f += per_kg / nodes[i].m_im;
    }
}

// Null covers both a handle without a record and a record that holds no soft body, so one check is
// enough for the accessors below.
btSoftBody* soft_of(PhysicsWorld* world, uint64_t body) {
    BodyRecord* r = body_lookup(world, body);
    return r ? r->soft : nullptr;
}

}  // namespace

extern "C" {

uint64_t alder_jolt_soft_body_create(PhysicsWorld* world, const float* vertices, uint32_t vertex_count,
                                     const uint32_t* faces, uint32_t face_count, const float position[3],
                                     const float rotation[4], uint16_t object_layer, float compliance,
                                     float gravity_factor, float linear_damping, float pressure) {
    if (!world || !vertices || !faces || vertex_count < 3 || face_count == 0) return 0;
    if (!position || !rotation) return 0;
    float t[7] = {position[0], position[1], position[2], rotation[0], rotation[1], rotation[2], rotation[3]};
    btTransform placement;
    if (!transform_in(t, placement)) return 0;
    if (!vertices_valid(vertices, vertex_count) || !faces_valid(faces, face_count, vertex_count)) return 0;
    for (float v : {compliance, gravity_factor, linear_damping, pressure})
        if (!std::isfinite(v)) return 0;

    // The slot is taken only after every argument has passed, so a refused call has nothing to
    // give back.
    BodyRecord* r = body_slot_acquire(*world);
    if (!r) return 0;
    std::vector<btVector3> x(vertex_count);
    std::vector<btScalar> m(vertex_count);
    for (uint32_t i = 0; i < vertex_count; ++i) {
        // Vertices are moved into world space once, here. The vertex getter and setter below
        // therefore work in world coordinates, not relative to the position given at creation.
        x[i] = placement * vec_in(vertices + 4 * i);
        float inv = vertices[4 * i + 3];
        m[i] = inv > 0 ? 1 / inv : 0;  // Bullet pins a vertex of mass 0
    }
    auto* soft = new btSoftBody(&world->dynamics->getWorldInfo(), int(vertex_count), x.data(), m.data());
    btSoftBody::Material* mat = soft->appendMaterial();
    btScalar k = stiffness_of(compliance);
    mat->m_kLST = k;
    mat->m_kAST = k;
    mat->m_kVST = k;
    for (uint32_t f = 0; f < face_count; ++f) {
        const uint32_t* tri = faces + 3 * f;
        // The edges run 0-1, 1-2 and 2-0. The last argument skips a link that already exists, so
        // an edge shared by two faces is not made twice as stiff.
        for (int e = 0; e < 3; ++e) soft->appendLink(int(tri[e]), int(tri[(e + 1) % 3]), mat, true);
        soft->appendFace(int(tri[0]), int(tri[1]), int(tri[2]), mat);
    }
    // Bending links join vertices two links apart. They are found by walking the existing links,
    // so the face loop has to be finished first.
    soft->generateBendingConstraints(2, mat);
    soft->m_cfg.piterations = 8;
    soft->m_cfg.kDP = std::clamp(linear_damping, 0.0f, 1.0f);
    soft->m_cfg.kPR = pressure;
    soft->m_cfg.collisions = btSoftBody::fCollision::SDF_RS | btSoftBody::fCollision::VF_SS;
    // The solver works through the links in sequence; shuffling them removes the bias of the face
    // order. It comes after the last link is added so that bending links are mixed in too.
    soft->randomizeConstraints();

    // The record is bound and filled before the body enters the world, because the overlap filter
    // reads its layer and motion as soon as pairs are formed.
    body_slot_bind(*r, soft);
    r->layer = object_layer;
    r->motion = MotionType::dynamic;
    r->gravity_factor = gravity_factor;
    // The final true runs the callback before each collision step. It covers all soft bodies of
    // the world, so setting it again for a later body changes nothing.
    world->dynamics->setInternalTickCallback(soft_gravity_factors, nullptr, true);
    world->dynamics->addSoftBody(soft);
    r->added = true;
    soft->setActivationState(ACTIVE_TAG);
    return r->handle();
}

uint32_t alder_jolt_soft_body_vertex_count(PhysicsWorld* world, uint64_t body) {
    btSoftBody* s = soft_of(world, body);
    return s ? uint32_t(s->m_nodes.size()) : 0;
}

void alder_jolt_soft_body_get_vertex_position(PhysicsWorld* world, uint64_t body, uint32_t index, float out[3]) {
    if (!out) return;
    // Zeroed first, so a bad handle or index yields the origin instead of leaving the caller's
    // values in place.
    out[0] = out[1] = out[2] = 0;
    btSoftBody* s = soft_of(world, body);
    if (s && index < uint32_t(s->m_nodes.size())) vec_out(s->m_nodes[int(index)].m_x, out);
}

void alder_jolt_soft_body_set_vertex_position(PhysicsWorld* world, uint64_t body, uint32_t index,
                                              const float position[3]) {
    btSoftBody* s = soft_of(world, body);
    if (!s || !position || !finite3(position) || index >= uint32_t(s->m_nodes.size())) return;
    s->m_nodes[int(index)].m_x = vec_in(position);  // velocity and previous position stay
}

void alder_jolt_soft_body_set_vertex_inverse_mass(PhysicsWorld* world, uint64_t body, uint32_t index,
                                                  float inverse_mass) {
    btSoftBody* s = soft_of(world, body);
    if (!s || index >= uint32_t(s->m_nodes.size())) return;
    // Zero is accepted and makes the vertex one that soft_gravity_factors passes over, which also
    // keeps it from dividing by zero.
    if (!std::isfinite(inverse_mass) || inverse_mass < 0) return;
    s->m_nodes[int(index)].m_im = inverse_mass;
}

}  // extern "C"
