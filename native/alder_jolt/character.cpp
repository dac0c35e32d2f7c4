// Virtual character: a convex shape moved by collide-and-slide over the world's sweeps, with
// ground detection by contact tests, stair stepping, floor sticking and pushing of dynamic bodies.
// It is no body and has no object in the world; bodies feel it only through its pushes.
#include <BulletCollision/CollisionDispatch/btCollisionObject.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal.hpp"

using namespace alder::jolt;

struct PhysicsCharacter {
    PhysicsShape* shape = nullptr;  // one reference
    btVector3 position{0, 0, 0};    // the shape's origin
    btQuaternion rotation = btQuaternion::getIdentity();
    btVector3 velocity{0, 0, 0};
    btVector3 up{0, 1, 0};
    float max_slope_cos = 0;
    float padding = 0;
    float recovery_speed = 1;
    float predictive = 0.1f;
    float max_strength = 0;
    float mass = 0;
    uint16_t layer = 0;
    // Ground contact after the last update.
    uint32_t ground_state = 3;
    btVector3 ground_normal{0, 1, 0};
    btVector3 ground_position{0, 0, 0};
    uint64_t ground_body = 0;
};

namespace {

constexpr float supporting_plane = 0.3f;  // contacts below this height along up support
constexpr float step_up = 0.4f;           // stair height
constexpr float stick_down = 0.5f;        // floor-sticking reach
constexpr float min_step_forward = 0.02f;
constexpr float step_forward_test = 0.15f;
constexpr int slide_iterations = 5;

struct Ctx {
    PhysicsWorld& w;
    PhysicsCharacter& c;
    float dt;
};

bool blocks(const PhysicsWorld& w, const PhysicsCharacter& c, const btCollisionObject* o) {
    const BodyRecord* r = record_of(o);
    return r && r->rigid && !r->sensor && layers_collide(w, c.layer, r->layer);
}

btTransform convex_at(const PhysicsCharacter& c, const btVector3& at) {
    return btTransform(c.rotation, at) * c.shape->to_body * c.shape->convex_in_body;
}

struct Hit {
    bool hit = false;
    btScalar fraction = 1;
    btVector3 normal{0, 0, 0};
    btVector3 point{0, 0, 0};
    const btCollisionObject* object = nullptr;
};

// The first blocking surface met moving the shape by `delta`; surfaces the motion leaves are
// ignored, so a character resting on or against one can move away from it.
Hit sweep(const Ctx& x, const btVector3& from, const btVector3& delta) {
    Hit h;
    if (delta.length2() < 1e-14) return h;
    struct Callback : btCollisionWorld::ClosestConvexResultCallback {
        Callback(const btVector3& a, const btVector3& b) : ClosestConvexResultCallback(a, b) {}
        bool needsCollision(btBroadphaseProxy* proxy) const override {
            return blocks(*w, *c, static_cast<const btCollisionObject*>(proxy->m_clientObject));
        }
        btScalar addSingleResult(btCollisionWorld::LocalConvexResult& r, bool world_normal) override {
            btVector3 n = world_normal ? r.m_hitNormalLocal
                                       : r.m_hitCollisionObject->getWorldTransform().getBasis() * r.m_hitNormalLocal;
            if (n.dot(dir) > -1e-4f) return 1;
            return ClosestConvexResultCallback::addSingleResult(r, world_normal);
        }
        const PhysicsWorld* w = nullptr;
        const PhysicsCharacter* c = nullptr;
        btVector3 dir{0, 0, 0};
    } cb(from, from + delta);
    cb.w = &x.w;
    cb.c = &x.c;
    cb.dir = delta.normalized();
    x.w.dynamics->convexSweepTest(x.c.shape->convex, convex_at(x.c, from), convex_at(x.c, from + delta), cb);
    if (!cb.hasHit()) return h;
    h.hit = true;
    h.fraction = cb.m_closestHitFraction;
    h.normal = cb.m_hitNormalWorld.normalized();
    h.point = cb.m_hitPointWorld;
    h.object = cb.m_hitCollisionObject;
    return h;
}

bool walkable(const PhysicsCharacter& c, const btVector3& n) { return n.dot(c.up) >= c.max_slope_cos; }

// A dynamic body in the way gets an impulse along the motion, no more than the character's
// strength allows in one update and no more than matching the character's speed needs.
void push(const Ctx& x, const Hit& h) {
    BodyRecord* r = record_of(h.object);
    if (!r || !r->rigid || r->motion != MotionType::dynamic) return;
    btRigidBody* b = r->rigid;
    btVector3 n = h.normal;
    btVector3 rel = b->getVelocityInLocalPoint(h.point - b->getCenterOfMassPosition());
    btScalar closing = (x.c.velocity - rel).dot(-n);
    if (!(closing > 0)) return;
    btScalar want = closing / std::max(b->getInvMass(), btScalar(1e-6));
    btScalar impulse = std::min(want, btScalar(x.c.max_strength * x.dt));
    if (!(impulse > 0)) return;
    b->activate(true);
    b->applyImpulse(-n * impulse, h.point - b->getCenterOfMassPosition());
}

// Removes the part of v that goes into a surface of normal n; a steep surface also stops the
// character from climbing it.
btVector3 slide(const PhysicsCharacter& c, const btVector3& v, const btVector3& n) {
    btVector3 out = v;
    btScalar into = out.dot(n);
    if (into < 0) out -= n * into;
    if (!walkable(c, n) && n.dot(c.up) > 0) {
        btScalar rise = out.dot(c.up);
        if (rise > 0 && v.dot(c.up) <= 0) {
            out -= c.up * rise;
            btVector3 flat = n - c.up * n.dot(c.up);
            if (flat.length2() > 1e-8) {
                flat.normalize();
                btScalar f = out.dot(flat);
                if (f < 0) out -= flat * f;
            }
        }
    }
    return out;
}

// Collide and slide: moves by `delta`, returns the position reached; the velocity loses what
// went into the surfaces met. `steep_hit` tells whether a steep fixed surface stopped it.
btVector3 move(const Ctx& x, btVector3 at, btVector3 delta, bool& steep_hit, bool push_bodies) {
    btScalar pad = x.c.padding;
    for (int i = 0; i < slide_iterations && delta.length2() > 1e-12; ++i) {
        Hit h = sweep(x, at, delta);
        if (!h.hit) {
            at += delta;
            break;
        }
        btScalar len = delta.length();
        btScalar advance = std::max(btScalar(0), h.fraction * len - pad);
        at += delta * (advance / len);
        if (push_bodies) push(x, h);
        // Stairs are climbed only when a fixed obstacle blocks; a dynamic one is pushed instead.
        const BodyRecord* r = record_of(h.object);
        if (!walkable(x.c, h.normal) && r && r->motion != MotionType::dynamic) steep_hit = true;
        btVector3 rest = delta * (1 - advance / len);
        delta = slide(x.c, rest, h.normal);
        x.c.velocity = slide(x.c, x.c.velocity, h.normal);
    }
    return at;
}

struct Ground {
    uint32_t state = 3;
    btVector3 normal{0, 1, 0};
    btVector3 point{0, 0, 0};
    uint64_t body = 0;
    btVector3 recovery{0, 0, 0};
};

// Contacts within the predictive distance of the shape at `at`: the best supporting one and the
// push out of penetrations.
Ground ground_at(const Ctx& x, const btVector3& at) {
    btCollisionObject probe;
    probe.setCollisionShape(const_cast<btConvexShape*>(x.c.shape->convex));
    probe.setWorldTransform(convex_at(x.c, at));
    struct Callback : btCollisionWorld::ContactResultCallback {
        bool needsCollision(btBroadphaseProxy* proxy) const override {
            return blocks(*w, *c, static_cast<const btCollisionObject*>(proxy->m_clientObject));
        }
        btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper* a, int, int,
                                 const btCollisionObjectWrapper* b, int, int) override {
            bool mine_a = a->getCollisionObject() == probe;
            const btCollisionObject* other = mine_a ? b->getCollisionObject() : a->getCollisionObject();
            btVector3 n = mine_a ? cp.m_normalWorldOnB : -cp.m_normalWorldOnB;
            btVector3 p = mine_a ? cp.getPositionWorldOnB() : cp.getPositionWorldOnA();
            btScalar d = cp.getDistance();
            if (d < padding) {  // penetrations and contacts closer than the padding
                btVector3 along = n * (padding - d);
                for (int i = 0; i < 3; ++i)  // the deepest push along each axis
                    if (std::fabs(along[i]) > std::fabs(recovery[i])) recovery[i] = along[i];
            }
            if (n.length2() < 1e-8) return 0;
            n.normalize();
            btScalar height = (p - origin).dot(c->up);
            if (height - supporting_plane >= 0) {
                any = true;
                return 0;
            }
            any = true;
            btScalar score = n.dot(c->up);
            if (score > best_score) {
                best_score = score;
                best.normal = n;
                best.point = p;
                best.body = handle_of(other);
                found = true;
            }
            return 0;
        }
        const PhysicsWorld* w = nullptr;
        const PhysicsCharacter* c = nullptr;
        const btCollisionObject* probe = nullptr;
        btVector3 origin{0, 0, 0};
        btScalar padding = 0;
        btVector3 recovery{0, 0, 0};
        Ground best;
        btScalar best_score = 1e-3f;  // a wall is no ground
        bool found = false;
        bool any = false;
    } cb;
    cb.w = &x.w;
    cb.c = &x.c;
    cb.probe = &probe;
    cb.origin = at;
    cb.padding = x.c.padding;
    cb.m_closestDistanceThreshold = x.c.padding + x.c.predictive;
    // The world's contact test only sees bodies whose bounds overlap the shape's; contacts
    // within the predictive distance need the bounds grown by it.
    struct Near : btBroadphaseAabbCallback {
        bool process(const btBroadphaseProxy* proxy) override {
            objects.push_back(static_cast<const btCollisionObject*>(proxy->m_clientObject));
            return true;
        }
        std::vector<const btCollisionObject*> objects;
    } near;
    btVector3 lo, hi;
    x.c.shape->convex->getAabb(probe.getWorldTransform(), lo, hi);
    btVector3 grow(cb.m_closestDistanceThreshold, cb.m_closestDistanceThreshold, cb.m_closestDistanceThreshold);
    x.w.broad_phase->aabbTest(lo - grow, hi + grow, near);
    for (const btCollisionObject* o : near.objects)
        if (blocks(x.w, x.c, o)) x.w.dynamics->contactPairTest(&probe, const_cast<btCollisionObject*>(o), cb);
    Ground g;
    if (cb.found) {
        g = cb.best;
        g.state = walkable(x.c, g.normal) ? 0 : 1;
    } else {
        g.state = cb.any ? 2 : 3;
    }
    g.recovery = cb.recovery;
    return g;
}

// Tries to go up a step: lift, move the horizontal part of `delta`, then settle down onto
// walkable ground. Returns false (and changes nothing) when that does not get further.
bool stair_step(const Ctx& x, const btVector3& start, const btVector3& delta, const btVector3& normal_end,
                btVector3& out) {
    const btVector3& up = x.c.up;
    btVector3 flat = delta - up * delta.dot(up);
    if (flat.length() < 1e-6f) return false;
    btVector3 saved_velocity = x.c.velocity;
    btVector3 flat_dir = flat.normalized();
    if (flat.length() < step_forward_test) flat = flat_dir * btScalar(step_forward_test);
    Hit lift = sweep(x, start, up * step_up);
    btScalar lifted = lift.hit ? std::max(btScalar(0), lift.fraction * step_up - x.c.padding) : step_up;
    btVector3 at = start + up * lifted;
    Hit ahead = sweep(x, at, flat);
    btVector3 reached =
        ahead.hit ? at + flat * std::max(btScalar(0), ahead.fraction - x.c.padding / flat.length()) : at + flat;
    btScalar gain = (reached - start).dot(flat_dir) - (normal_end - start).dot(flat_dir);
    Hit down = sweep(x, reached, -up * (lifted + x.c.padding + 0.01f));
    x.c.velocity = saved_velocity;
    if (gain < min_step_forward || !down.hit || !walkable(x.c, down.normal)) return false;
    btScalar drop = down.fraction * (lifted + x.c.padding + 0.01f) - x.c.padding;
    btVector3 landed = reached - up * std::max(btScalar(0), drop);
    // A step taken with a short move goes only as far as the move asked.
    btScalar wanted = delta.dot(flat_dir);
    btScalar taken = (landed - start).dot(flat_dir);
    if (taken > wanted && wanted > 0) landed -= flat_dir * (taken - wanted);
    out = landed;
    return true;
}

void write3(float* out, const btVector3& v) { vec_out(v, out); }

}  // namespace

extern "C" {

PhysicsCharacter* alder_jolt_character_create(PhysicsWorld* world, PhysicsShape* shape, const CharacterDesc* desc,
                                              const float position[3], const float rotation[4]) {
    if (!world || !shape || !desc || !position || !rotation) return nullptr;
    if (!shape->convex) return nullptr;  // the character sweeps a convex shape
    btQuaternion q;
    if (!finite3(position) || !quat_in(rotation, q) || !finite3(desc->up)) return nullptr;
    for (float v : {desc->max_slope_angle, desc->character_padding, desc->penetration_recovery_speed,
                    desc->predictive_contact_distance, desc->max_strength, desc->mass})
        if (!std::isfinite(v)) return nullptr;
    btVector3 up = vec_in(desc->up);
    if (up.length2() < 1e-12) return nullptr;
    auto* c = new PhysicsCharacter;
    shape_add_ref(shape);
    c->shape = shape;
    c->position = vec_in(position);
    c->rotation = q;
    c->up = up.normalized();
    c->max_slope_cos = std::cos(desc->max_slope_angle);
    c->padding = std::max(0.0f, desc->character_padding);
    c->recovery_speed = std::clamp(desc->penetration_recovery_speed, 0.0f, 1.0f);
    c->predictive = std::max(0.0f, desc->predictive_contact_distance);
    c->max_strength = std::max(0.0f, desc->max_strength);
    c->mass = desc->mass;
    c->layer = desc->object_layer;
    return c;
}

void alder_jolt_character_destroy(PhysicsWorld*, PhysicsCharacter* character) {
    if (!character) return;
    shape_release(character->shape);
    delete character;
}

void alder_jolt_character_update(PhysicsWorld* world, PhysicsCharacter* character, float dt, const float gravity[3]) {
    if (!world || !character || !gravity || !finite3(gravity) || !std::isfinite(dt) || dt <= 0) return;
    PhysicsCharacter& c = *character;
    Ctx x{*world, c, dt};
    btVector3 g = vec_in(gravity);
    bool was_on_ground = c.ground_state == 0;
    c.velocity += g * dt;

    btVector3 start = c.position;
    btVector3 delta = c.velocity * dt;
    bool steep = false;
    btVector3 end = move(x, start, delta, steep, true);

    // Stairs: a walkable start, blocked by something steep while walking.
    if (was_on_ground && steep) {
        btVector3 stepped;
        btVector3 walk = delta - c.up * delta.dot(c.up);
        if (stair_step(x, start, walk, end, stepped)) {
            end = stepped;
            btVector3 v = c.velocity;
            c.velocity = v - c.up * std::max(btScalar(0), v.dot(c.up));
        }
    }

    Ground gr = ground_at(x, end);
    // Floor sticking: walking off a small drop keeps the character on the ground.
    if (was_on_ground && gr.state == 3 && c.velocity.dot(c.up) <= 0) {
        Hit down = sweep(x, end, -c.up * stick_down);
        if (down.hit && walkable(c, down.normal)) {
            end -= c.up * std::max(btScalar(0), down.fraction * stick_down - c.padding);
            gr = ground_at(x, end);
        }
    }
    if (gr.recovery.length2() > 0) {
        end += gr.recovery * c.recovery_speed;
        gr = ground_at(x, end);
    }
    c.position = end;
    c.ground_state = gr.state;
    c.ground_normal = gr.state <= 1 ? gr.normal : btVector3(0, 1, 0);
    c.ground_position = gr.state <= 1 ? gr.point : btVector3(0, 0, 0);
    c.ground_body = gr.state <= 1 ? gr.body : 0;
    // The character's weight presses on a dynamic body it stands on.
    if (gr.state <= 1 && c.mass > 0) {
        BodyRecord* under = body_lookup(world, gr.body);
        if (under && under->rigid && under->motion == MotionType::dynamic) {
            btRigidBody* b = under->rigid;
            b->activate(true);
            b->applyImpulse(g * (c.mass * dt), gr.point - b->getCenterOfMassPosition());
        }
    }
    // Standing on walkable ground: no velocity into it.
    if (gr.state == 0) {
        btScalar into = c.velocity.dot(gr.normal);
        if (into < 0) c.velocity -= gr.normal * into;
    }
}

void alder_jolt_character_set_shape(PhysicsWorld* world, PhysicsCharacter* character, PhysicsShape* shape) {
    // Any penetration the new shape has is tolerated; the next updates push it out.
    if (!world || !character || !shape || !shape->convex) return;
    shape_add_ref(shape);
    shape_release(character->shape);
    character->shape = shape;
}

void alder_jolt_character_get_position(PhysicsWorld*, const PhysicsCharacter* c, float out[3]) {
    if (out) write3(out, c ? c->position : btVector3(0, 0, 0));
}

void alder_jolt_character_set_position(PhysicsWorld*, PhysicsCharacter* c, const float position[3]) {
    if (c && position && finite3(position)) c->position = vec_in(position);
}

void alder_jolt_character_get_rotation(PhysicsWorld*, const PhysicsCharacter* c, float out[4]) {
    if (out) quat_out(c ? c->rotation : btQuaternion::getIdentity(), out);
}

void alder_jolt_character_set_rotation(PhysicsWorld*, PhysicsCharacter* c, const float rotation[4]) {
    btQuaternion q;
    if (c && rotation && quat_in(rotation, q)) c->rotation = q;
}

void alder_jolt_character_get_linear_velocity(PhysicsWorld*, const PhysicsCharacter* c, float out[3]) {
    if (out) write3(out, c ? c->velocity : btVector3(0, 0, 0));
}

void alder_jolt_character_set_linear_velocity(PhysicsWorld*, PhysicsCharacter* c, const float velocity[3]) {
    if (c && velocity && finite3(velocity)) c->velocity = vec_in(velocity);
}

uint32_t alder_jolt_character_ground_state(PhysicsWorld*, const PhysicsCharacter* c) {
    return c && c->ground_state <= 3 ? c->ground_state : 3;
}

void alder_jolt_character_ground_normal(PhysicsWorld*, const PhysicsCharacter* c, float out[3]) {
    if (out) write3(out, c ? c->ground_normal : btVector3(0, 1, 0));
}

void alder_jolt_character_ground_position(PhysicsWorld*, const PhysicsCharacter* c, float out[3]) {
    if (out) write3(out, c ? c->ground_position : btVector3(0, 0, 0));
}

uint64_t alder_jolt_character_ground_body(PhysicsWorld*, const PhysicsCharacter* c) { return c ? c->ground_body : 0; }

}  // extern "C"
