// Constraints between two bodies, or a body and the world, and collision groups of jointed
// figures.
#include <BulletDynamics/ConstraintSolver/btConeTwistConstraint.h>
#include <BulletDynamics/ConstraintSolver/btFixedConstraint.h>
#include <BulletDynamics/ConstraintSolver/btGeneric6DofSpring2Constraint.h>
#include <BulletDynamics/Dynamics/btDiscreteDynamicsWorld.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "internal.hpp"

namespace alder::jolt {

namespace {

// The last reference frees the Bullet objects; the record stays with its world.
void constraint_release(PhysicsConstraint* c) {
    if (c && c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        c->bt.reset();
        c->parts.clear();
    }
}

void remove_from_world(PhysicsWorld& w, PhysicsConstraint* c) {
    if (c->bt) w.dynamics->removeConstraint(c->bt.get());
    c->world = nullptr;
    constraint_release(c);  // the world's reference
}

// Keeps the distance between two points within [min, max] with one row along the line between
// them, for the nearer limit. Short of the limit the row is speculative: it allows the gap to
// close within the step, no faster, so a fast approach stops at the limit instead of after it.
class DistanceJoint : public btTypedConstraint {
public:
    DistanceJoint(btRigidBody& a, btRigidBody& b, const btVector3& pivot_a, const btVector3& pivot_b, btScalar min,
                  btScalar max)
        : btTypedConstraint(POINT2POINT_CONSTRAINT_TYPE, a, b),
          pivot_a_(pivot_a),
          pivot_b_(pivot_b),
          min_(min),
          max_(max) {}

    void getInfo1(btConstraintInfo1* info) override {
        info->m_numConstraintRows = 1;
        info->nub = 5;
    }

    void getInfo2(btConstraintInfo2* info) override {
        btVector3 pa = world_a(), pb = world_b();
        btVector3 delta = pb - pa;
        btScalar d = delta.length();
        btVector3 n = d > btScalar(1e-9) ? delta / d : btVector3(0, 1, 0);
        btVector3 ra = pa - m_rbA.getCenterOfMassPosition();
        btVector3 rb = pb - m_rbB.getCenterOfMassPosition();
        // The row measures n·(pa − pb) = −d; a positive impulse pulls the points together.
        vec_to(n, info->m_J1linearAxis);
        vec_to(ra.cross(n), info->m_J1angularAxis);
        if (info->m_J2linearAxis) vec_to(-n, info->m_J2linearAxis);
        if (info->m_J2angularAxis) vec_to(-rb.cross(n), info->m_J2angularAxis);
        const btScalar inf = std::numeric_limits<btScalar>::infinity();
        btScalar k = info->fps * info->erp;
        if (min_ == max_) {
            info->m_constraintError[0] = k * (d - max_);
            info->m_lowerLimit[0] = -inf;
            info->m_upperLimit[0] = inf;
            return;
        }
        bool at_max = max_ - d < d - min_;
        btScalar error = d - (at_max ? max_ : min_);  // positive beyond max, negative below min
        bool violated = at_max ? error > 0 : error < 0;
        info->m_constraintError[0] = violated ? k * error : info->fps * error;
        info->m_lowerLimit[0] = at_max ? 0 : -inf;
        info->m_upperLimit[0] = at_max ? inf : 0;
    }

    void setParam(int, btScalar, int) override {}
    btScalar getParam(int, int) const override { return 0; }

private:
    static void vec_to(const btVector3& v, btScalar* out) {
        out[0] = v.x();
        out[1] = v.y();
        out[2] = v.z();
    }
    btVector3 world_a() const { return m_rbA.getCenterOfMassTransform() * pivot_a_; }
    btVector3 world_b() const { return m_rbB.getCenterOfMassTransform() * pivot_b_; }

    btVector3 pivot_a_, pivot_b_;
    btScalar min_, max_;
};

// The two bodies of a constraint description; body 2 may be the world.
struct Pair {
    BodyRecord* r1 = nullptr;
    BodyRecord* r2 = nullptr;  // null: the world
    btRigidBody* b1 = nullptr;
    btRigidBody* b2 = nullptr;
    bool world_space = false;
};

bool pair_of(PhysicsWorld* w, const ConstraintDesc* d, Pair& p) {
    if (!w || !d || !finite3(d->point1) || !finite3(d->point2)) return false;
    p.r1 = body_lookup(w, d->body1);
    if (!p.r1 || !p.r1->rigid) return false;
    p.b1 = p.r1->rigid;
    if (d->body2 != 0) {
        p.r2 = body_lookup(w, d->body2);
        if (!p.r2 || !p.r2->rigid || p.r2 == p.r1) return false;
        p.b2 = p.r2->rigid;
    } else {
        p.b2 = &btTypedConstraint::getFixedBody();
    }
    p.world_space = d->world_space != 0;
    return true;
}

// A frame given in world space, or relative to the body's centre of mass with the body's own
// rotation, expressed in Bullet's frame of that body.
btTransform frame_on(const Pair& p, int which, const btTransform& f) {
    const BodyRecord* r = which == 1 ? p.r1 : p.r2;
    const btRigidBody* b = which == 1 ? p.b1 : p.b2;
    if (p.world_space) return b->getCenterOfMassTransform().inverse() * f;
    if (!r) return f;  // the world's local space is world space
    return btTransform(r->shape->to_body.getRotation().inverse()) * f;
}

btMatrix3x3 basis(const btVector3& x, const btVector3& y) {
    btVector3 z = x.cross(y);
    return btMatrix3x3(x.x(), y.x(), z.x(), x.y(), y.y(), z.y(), x.z(), y.z(), z.z());
}

btVector3 normalized_perpendicular(const btVector3& v) {
    if (std::fabs(v.x()) > std::fabs(v.y())) return btVector3(v.z(), 0, -v.x()).normalized();
    return btVector3(0, v.z(), -v.y()).normalized();
}

bool unit_axis(const float* a, btVector3& out) {
    if (!a || !finite3(a)) return false;
    btVector3 v = vec_in(a);
    if (!(v.length2() > btScalar(1e-12))) return false;
    out = v.normalized();
    return true;
}

PhysicsConstraint* add(PhysicsWorld& w, const Pair& p, std::unique_ptr<btTypedConstraint> c) {
    auto* rec = w.constraint_records.emplace_back(std::make_unique<PhysicsConstraint>()).get();
    rec->refs.store(2);  // the handle's and the world's
    rec->owner = &w;
    rec->world = &w;
    rec->body1 = p.r1->id();
    rec->body2 = p.r2 ? p.r2->id() : UINT32_MAX;
    rec->bt = std::move(c);
    w.dynamics->addConstraint(rec->bt.get(), false);
    w.constraints.push_back(rec);
    return rec;
}

btTransform at(const float* point, const btMatrix3x3& b = btMatrix3x3::getIdentity()) {
    return btTransform(b, vec_in(point));
}

// The limits are of body 2's angle relative to body 1, while Bullet's six-axis joint measures
// body 1's relative to body 2: the range turns round.
void bullet_angle_range(btScalar min, btScalar max, btScalar& lo, btScalar& hi) {
    lo = -max;
    hi = -min;
}

// A six-axis joint between the frames (Bullet: lower == upper locks an axis, lower > upper frees
// it). Its limits stop motion without the rebound of Bullet's hinge and slider limits.
std::unique_ptr<btTypedConstraint> joint6(const Pair& p, const btTransform& f1, const btTransform& f2,
                                          const btVector3& lin_lo, const btVector3& lin_hi, const btVector3& ang_lo,
                                          const btVector3& ang_hi) {
    auto c = std::make_unique<btGeneric6DofSpring2Constraint>(*p.b1, *p.b2, frame_on(p, 1, f1), frame_on(p, 2, f2));
    c->setLinearLowerLimit(lin_lo);
    c->setLinearUpperLimit(lin_hi);
    c->setAngularLowerLimit(ang_lo);
    c->setAngularUpperLimit(ang_hi);
    return c;
}

}  // namespace

void constraints_on_body_destroy(PhysicsWorld& w, const BodyRecord& r) {
    uint32_t id = r.id();
    auto keep = std::stable_partition(w.constraints.begin(), w.constraints.end(),
                                      [&](PhysicsConstraint* c) { return c->body1 != id && c->body2 != id; });
    for (auto it = keep; it != w.constraints.end(); ++it) remove_from_world(w, *it);
    w.constraints.erase(keep, w.constraints.end());
}

void constraints_on_world_destroy(PhysicsWorld& w) {
    for (PhysicsConstraint* c : w.constraints) remove_from_world(w, c);
    w.constraints.clear();
}

}  // namespace alder::jolt

using namespace alder::jolt;

extern "C" {

PhysicsConstraint* alder_jolt_constraint_fixed(PhysicsWorld* world, const ConstraintDesc* desc) {
    Pair p;
    if (!pair_of(world, desc, p)) return nullptr;
    return add(*world, p,
               std::make_unique<btFixedConstraint>(*p.b1, *p.b2, frame_on(p, 1, at(desc->point1)),
                                                   frame_on(p, 2, at(desc->point2))));
}

PhysicsConstraint* alder_jolt_constraint_point(PhysicsWorld* world, const ConstraintDesc* desc) {
    Pair p;
    if (!pair_of(world, desc, p)) return nullptr;
    // The six-axis joint with its translations locked and its rotations free: it converges much
    // faster than Bullet's point-to-point joint, whose swing runs slow at large steps.
    return add(*world, p,
               joint6(p, at(desc->point1), at(desc->point2), btVector3(0, 0, 0), btVector3(0, 0, 0),
                      btVector3(1, 1, 1), btVector3(-1, -1, -1)));
}

PhysicsConstraint* alder_jolt_constraint_hinge(PhysicsWorld* world, const ConstraintDesc* desc, const float axis[3],
                                               float min_angle, float max_angle) {
    Pair p;
    btVector3 z;
    if (!pair_of(world, desc, p) || !unit_axis(axis, z)) return nullptr;
    btVector3 x = normalized_perpendicular(z);
    btMatrix3x3 b = basis(x, z.cross(x));
    // Rotation about the frames' Z axis only, limited when the range is not empty. The angle
    // lives in [-π, π], so a limit beyond is never met (and Bullet would wrap it).
    btScalar lo = 1, hi = -1;
    if (max_angle > min_angle && (min_angle > -SIMD_PI || max_angle < SIMD_PI))
        bullet_angle_range(std::max<btScalar>(min_angle, -SIMD_PI), std::min<btScalar>(max_angle, SIMD_PI), lo, hi);
    return add(*world, p,
               joint6(p, at(desc->point1, b), at(desc->point2, b), btVector3(0, 0, 0), btVector3(0, 0, 0),
                      btVector3(0, 0, lo), btVector3(0, 0, hi)));
}

PhysicsConstraint* alder_jolt_constraint_slider(PhysicsWorld* world, const ConstraintDesc* desc, const float axis[3],
                                                float min_limit, float max_limit) {
    Pair p;
    btVector3 x;
    if (!pair_of(world, desc, p) || !unit_axis(axis, x)) return nullptr;
    btMatrix3x3 b = basis(x, normalized_perpendicular(x));
    // Translation along the frames' X axis only, limited when the range is not empty.
    bool limited = max_limit > min_limit;
    return add(*world, p,
               joint6(p, at(desc->point1, b), at(desc->point2, b), btVector3(limited ? min_limit : 1, 0, 0),
                      btVector3(limited ? max_limit : -1, 0, 0), btVector3(0, 0, 0), btVector3(0, 0, 0)));
}

PhysicsConstraint* alder_jolt_constraint_distance(PhysicsWorld* world, const ConstraintDesc* desc, float min_distance,
                                                  float max_distance) {
    Pair p;
    // An infinite maximum is no maximum; an infinite minimum can never be met.
    if (!pair_of(world, desc, p) || std::isnan(min_distance) || std::isnan(max_distance) ||
        min_distance == std::numeric_limits<float>::infinity())
        return nullptr;
    btVector3 a = frame_on(p, 1, at(desc->point1)).getOrigin();
    btVector3 b = frame_on(p, 2, at(desc->point2)).getOrigin();
    // A negative limit takes the distance at creation; the maximum is never below the minimum.
    btScalar now = (p.b2->getCenterOfMassTransform() * b - p.b1->getCenterOfMassTransform() * a).length();
    btScalar lo = min_distance < 0 ? now : min_distance;
    btScalar hi = max_distance < 0 ? now : max_distance;
    hi = std::max(hi, lo);
    return add(*world, p, std::make_unique<DistanceJoint>(*p.b1, *p.b2, a, b, lo, hi));
}

PhysicsConstraint* alder_jolt_constraint_six_dof(PhysicsWorld* world, const ConstraintDesc* desc,
                                                 const float* translation_limits, const float* rotation_limits) {
    Pair p;
    if (!pair_of(world, desc, p)) return nullptr;
    btVector3 lin_lo(1, 1, 1), lin_hi(-1, -1, -1), ang_lo(1, 1, 1), ang_hi(-1, -1, -1);
    auto limits = [](const float* pairs, bool angles, btVector3& lo, btVector3& hi) {
        if (!pairs) return;
        for (int i = 0; i < 3; ++i) {
            float mn = pairs[2 * i], mx = pairs[2 * i + 1];
            if (!(mn < mx)) {
                lo[i] = hi[i] = 0;
            } else if (!angles) {
                lo[i] = mn;
                hi[i] = mx;
            } else if (mn > -SIMD_PI || mx < SIMD_PI) {  // else never met: free
                bullet_angle_range(std::max<btScalar>(mn, -SIMD_PI), std::min<btScalar>(mx, SIMD_PI), lo[i], hi[i]);
            }
        }
    };
    limits(translation_limits, false, lin_lo, lin_hi);
    limits(rotation_limits, true, ang_lo, ang_hi);
    return add(*world, p, joint6(p, at(desc->point1), at(desc->point2), lin_lo, lin_hi, ang_lo, ang_hi));
}

PhysicsConstraint* alder_jolt_constraint_swing_twist(PhysicsWorld* world, const ConstraintDesc* desc,
                                                     const float twist_axis[3], const float plane_axis[3],
                                                     float normal_half_cone_angle, float plane_half_cone_angle,
                                                     float twist_min_angle, float twist_max_angle) {
    Pair p;
    btVector3 twist;
    if (!pair_of(world, desc, p) || !unit_axis(twist_axis, twist) || !plane_axis || !finite3(plane_axis))
        return nullptr;
    for (float a : {normal_half_cone_angle, plane_half_cone_angle, twist_min_angle, twist_max_angle})
        if (!std::isfinite(a)) return nullptr;
    btVector3 plane = vec_in(plane_axis);
    plane -= twist * twist.dot(plane);
    plane = plane.length2() < btScalar(1e-12) ? normalized_perpendicular(twist) : plane.normalized();
    // Frames: X twist, Y plane, Z normal. Bullet's twist limit is symmetric, so body 1's frame is
    // turned to the middle of [min, max].
    btScalar mid = (twist_min_angle + twist_max_angle) / 2;
    btScalar span = std::fabs(twist_max_angle - twist_min_angle) / 2;
    btMatrix3x3 b = basis(twist, plane);
    btMatrix3x3 b1 = b * btMatrix3x3(btQuaternion(btVector3(1, 0, 0), mid));
    auto c = std::make_unique<btConeTwistConstraint>(*p.b1, *p.b2, frame_on(p, 1, at(desc->point1, b1)),
                                                     frame_on(p, 2, at(desc->point2, b)));
    c->setLimit(normal_half_cone_angle, plane_half_cone_angle, span);
    return add(*world, p, std::move(c));
}

void alder_jolt_constraint_destroy(PhysicsWorld* world, PhysicsConstraint* constraint) {
    if (!world || !constraint || constraint->owner != world || constraint->handle_destroyed) return;
    constraint->handle_destroyed = true;
    auto it = std::find(world->constraints.begin(), world->constraints.end(), constraint);
    if (it != world->constraints.end()) {
        world->constraints.erase(it);
        remove_from_world(*world, constraint);
    }
    constraint_release(constraint);  // the handle's reference
}

void alder_jolt_constraint_set_enabled(PhysicsWorld*, PhysicsConstraint* constraint, uint8_t enabled) {
    if (constraint && constraint->bt) constraint->bt->setEnabled(enabled != 0);
}

void alder_jolt_collision_groups(PhysicsWorld* world, const uint64_t* bodies, const int32_t* parents, uint32_t count,
                                 uint32_t group_id) {
    if (!world || !bodies || !parents || count == 0) return;
    if (count > max_group_parts) {
        std::fprintf(stderr, "alder_jolt_collision_groups: %u parts, more than %u\n", count, max_group_parts);
        return;
    }
    auto table = std::make_shared<GroupFilterTable>();
    table->count = count;
    table->collides.assign(size_t(count) * count, 1);
    auto disable = [&](uint32_t a, uint32_t b) {
        table->collides[size_t(a) * count + b] = 0;
        table->collides[size_t(b) * count + a] = 0;
    };
    for (uint32_t i = 0; i < count; ++i) {
        int32_t p = parents[i];
        if (p < 0 || uint32_t(p) >= count || uint32_t(p) == i) continue;
        disable(i, uint32_t(p));
        for (uint32_t j = i + 1; j < count; ++j)
            if (parents[j] == p) disable(i, j);
    }
    for (uint32_t k = 0; k < count; ++k) {
        BodyRecord* r = body_lookup(world, bodies[k]);
        if (!r) continue;
        r->group_table = table;
        r->group_id = group_id;
        r->sub_group = k;
    }
}

}  // extern "C"
