// Scene queries: rays, shape sweeps and broad-phase overlaps, filtered by a layer mask.
#include <BulletCollision/BroadphaseCollision/btBroadphaseInterface.h>
#include <BulletCollision/CollisionShapes/btCompoundShape.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpa2.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <LinearMath/btAabbUtil2.h>

#include <algorithm>

#include "internal.hpp"

namespace alder::jolt {
namespace {

// An object without a body record is rejected whatever the mask, so results only name objects that
// have a handle.
bool accepts(uint32_t mask, const btCollisionObject* o) {
    const BodyRecord* r = record_of(o);
    return r && mask_accepts_layer(mask, r->layer);
}

bool proxy_accepts(uint32_t mask, const btBroadphaseProxy* p) {
    return accepts(mask, static_cast<const btCollisionObject*>(p->m_clientObject));
}

// One hit before it is written out. The fraction is measured along the whole ray or sweep, and the
// normal is in world space but need not have unit length.
struct Hit {
    const btCollisionObject* object;
    btScalar fraction;
    btVector3 normal;
    uint32_t sub_shape;
};

void hit_out(const Hit& h, const btVector3& from, const btVector3& ray, RayHit& out) {
    out.body = handle_of(h.object);
    vec_out(from + ray * h.fraction, out.position);
    btVector3 n = h.normal.length2() > 0 ? h.normal.normalized() : btVector3(0, 1, 0);
    vec_out(n, out.normal);
    out.fraction = float(h.fraction);
    out.sub_shape_id = h.sub_shape;
}

// Bullet passes no info for a plain convex shape, which gives 0. For a convex child of a compound
// it passes the child's index as the triangle index, the same numbering for_each_convex uses.
uint32_t sub_shape_of(const btCollisionWorld::LocalShapeInfo* info) {
    if (!info) return 0;
    return uint32_t(info->m_triangleIndex >= 0 ? info->m_triangleIndex : info->m_shapePart);
}

struct ClosestRay : btCollisionWorld::ClosestRayResultCallback {
    uint32_t mask;
    uint32_t sub_shape = 0;
    ClosestRay(const btVector3& a, const btVector3& b, uint32_t m) : ClosestRayResultCallback(a, b), mask(m) {
        // Triangles met from behind do not stop this ray, so it can start beneath a mesh surface
        // and pass out through it.
        m_flags |= btTriangleRaycastCallback::kF_FilterBackfaces;
    }
    bool needsCollision(btBroadphaseProxy* p) const override { return proxy_accepts(mask, p); }
    btScalar addSingleResult(btCollisionWorld::LocalRayResult& r, bool normal_in_world) override {
        // Bullet only reports hits no farther than the closest so far, so the last value stored
        // here belongs to the hit the base class keeps.
        sub_shape = sub_shape_of(r.m_localShapeInfo);
        return ClosestRayResultCallback::addSingleResult(r, normal_in_world);
    }
};

// Collects every reported hit in the order Bullet finds them, which is not by distance. A mesh may
// add several hits for one body, one for each triangle crossed.
struct AllRays : btCollisionWorld::RayResultCallback {
    uint32_t mask;
    std::vector<Hit> hits;
    explicit AllRays(uint32_t m) : mask(m) {}
    bool needsCollision(btBroadphaseProxy* p) const override { return proxy_accepts(mask, p); }
    btScalar addSingleResult(btCollisionWorld::LocalRayResult& r, bool normal_in_world) override {
        // A normal given in the object's own frame is only rotated, since a direction has no
        // position to move.
        btVector3 n = normal_in_world ? r.m_hitNormalLocal
                                      : r.m_collisionObject->getWorldTransform().getBasis() * r.m_hitNormalLocal;
        hits.push_back({r.m_collisionObject, r.m_hitFraction, n, sub_shape_of(r.m_localShapeInfo)});
        m_collisionObject = r.m_collisionObject;
        // This stays at its initial 1. Returning the hit's own fraction would shorten the ray and
        // drop bodies farther along it.
        return m_closestHitFraction;  // keep collecting
    }
};

// Calls f(proxy) for every broad-phase proxy whose box overlaps [lo, hi].
template <typename F>
struct AabbVisitor : btBroadphaseAabbCallback {
    F f;
    explicit AabbVisitor(F fn) : f(fn) {}
    bool process(const btBroadphaseProxy* p) override {
        f(p);
        return true;
    }
};
template <typename F>
void visit_aabb(PhysicsWorld& w, const btVector3& lo, const btVector3& hi, F f) {
    AabbVisitor<F> v(f);
    w.broad_phase->aabbTest(lo, hi, v);
}

// Convex parts of a shape with their placement in the body frame.
template <typename F>
void for_each_convex(const btCollisionShape* s, const btTransform& t, F f) {
    // A convex shape is its own part 0. A compound yields its direct convex children, numbered by
    // child index; meshes, height fields and compounds nested in compounds yield nothing.
    if (s->isConvex()) return f(static_cast<const btConvexShape*>(s), t, 0);
    if (!s->isCompound()) return;
    auto* c = static_cast<const btCompoundShape*>(s);
    for (int i = 0; i < c->getNumChildShapes(); ++i) {
        const btCollisionShape* child = c->getChildShape(i);
        if (child->isConvex()) f(static_cast<const btConvexShape*>(child), t * c->getChildTransform(i), uint32_t(i));
    }
}

// Bodies whose convex geometry contains the point: a ray starting there hits at fraction 0.
void starts_inside(PhysicsWorld& w, const btVector3& point, uint32_t mask, const btVector3& dir,
                   std::vector<Hit>& out) {
    // A box of zero size finds the candidates cheaply. The broad phase's boxes are loose, so each
    // candidate still needs the exact test below.
    visit_aabb(w, point, point, [&](const btBroadphaseProxy* p) {
        auto* o = static_cast<const btCollisionObject*>(p->m_clientObject);
        if (!accepts(mask, o)) return;
        bool inside = false;
        uint32_t part = 0;
        for_each_convex(o->getCollisionShape(), o->getWorldTransform(),
                        [&](const btConvexShape* s, const btTransform& t, uint32_t i) {
                            btGjkEpaSolver2::sResults res;
                            // A negative distance means the point is within the part. The first
                            // such part gives the sub-shape, and the remaining ones skip the
                            // solver.
                            if (!inside && btGjkEpaSolver2::SignedDistance(point, s->getMargin(), s, t, res) < 0) {
                                inside = true;
                                part = i;
                            }
                        });
        // At fraction 0 there is no surface to take a normal from, so the hit faces back along the
        // ray.
        if (inside) out.push_back({o, 0, -dir, part});
    });
}

bool ray_args(PhysicsWorld* w, const float* origin, const float* direction, float max_distance, btVector3& from,
              btVector3& ray) {
    if (!w || !origin || !direction || !finite3(origin) || !finite3(direction)) return false;
    btVector3 d = vec_in(direction);
    // The direction may have any length but zero, because only max_distance sets the reach:
    // direction (0, -2, 0) with distance 10 gives the ray (0, -10, 0), and fraction 0.3 then means
    // 3 units.
    if (d.length2() == 0 || !std::isfinite(max_distance) || !(max_distance > 0)) return false;
    from = vec_in(origin);
    ray = d.normalized() * max_distance;
    // Finite inputs can still overflow when added, as 3e38 + 3e38 does in a float, so the end
    // point is checked too.
    return finite3(from + ray);
}

// The bounds of a body's shape where it is now. The broad phase's boxes are larger: the tree's
// are fattened and a moving body's carries the contact threshold on top.
void body_bounds(const btCollisionObject* o, btVector3& lo, btVector3& hi) {
    // A soft body keeps world-space bounds of its own, while a rigid body's are computed from its
    // shape and current transform.
    if (const btSoftBody* s = btSoftBody::upcast(o))
        s->getAabb(lo, hi);
    else
        o->getCollisionShape()->getAabb(o->getWorldTransform(), lo, hi);
}

// Writes the handles of accepted bodies whose bounds overlap the box and pass the test (given
// the bounds), up to capacity.
template <typename Test>
uint32_t overlap(PhysicsWorld& w, const btVector3& lo, const btVector3& hi, uint32_t mask, uint64_t* out,
                 uint32_t capacity, Test test) {
    uint32_t n = 0;
    visit_aabb(w, lo, hi, [&](const btBroadphaseProxy* p) {
        auto* o = static_cast<const btCollisionObject*>(p->m_clientObject);
        // Once the array is full the visit runs on but adds nothing. Handles come in the order the
        // broad phase visits them, so a small capacity does not select the nearest bodies.
        if (n >= capacity || !accepts(mask, o)) return;
        btVector3 body_lo, body_hi;
        body_bounds(o, body_lo, body_hi);
        if (!TestAabbAgainstAabb2(lo, hi, body_lo, body_hi) || !test(body_lo, body_hi)) return;
        out[n++] = handle_of(o);
    });
    return n;
}

}  // namespace
}  // namespace alder::jolt

using namespace alder::jolt;

extern "C" {

// Bodies containing the origin are looked for first, and Bullet's ray test runs only when there
// are none. If several contain it, the first one visited is reported. The hit is written only when
// the result is 1.
uint8_t alder_jolt_ray_cast(PhysicsWorld* world, const float origin[3], const float direction[3], float max_distance,
                            uint32_t layer_mask, RayHit* hit) {
    btVector3 from, ray;
    if (!hit || !ray_args(world, origin, direction, max_distance, from, ray)) return 0;
    std::vector<Hit> inside;
    starts_inside(*world, from, layer_mask, ray.normalized(), inside);
    if (!inside.empty()) {
        hit_out(inside.front(), from, ray, *hit);
        return 1;
    }
    ClosestRay cb(from, from + ray, layer_mask);
    world->dynamics->rayTest(from, from + ray, cb);
    if (!cb.hasHit()) return 0;
    hit_out({cb.m_collisionObject, cb.m_closestHitFraction, cb.m_hitNormalWorld, cb.sub_shape}, from, ray, *hit);
    return 1;
}

uint32_t alder_jolt_ray_cast_all(PhysicsWorld* world, const float origin[3], const float direction[3],
                                 float max_distance, uint32_t layer_mask, RayHit* hits, uint32_t capacity) {
    btVector3 from, ray;
    if (!hits || capacity == 0 || !ray_args(world, origin, direction, max_distance, from, ray)) return 0;
    AllRays cb(layer_mask);
    starts_inside(*world, from, layer_mask, ray.normalized(), cb.hits);
    // Noted before the ray test, because that test appends to the same list of hits.
    std::vector<const btCollisionObject*> skip;
    for (const Hit& h : cb.hits) skip.push_back(h.object);
    // Splits start hits from ray hits. With 2 start hits and 5 ray hits, only entries 2 to 6 may
    // be erased, otherwise the start hits would match the skip list and remove themselves.
    size_t inside = cb.hits.size();
    world->dynamics->rayTest(from, from + ray, cb);
    // A body the ray starts in reports only its start.
    cb.hits.erase(
        std::remove_if(cb.hits.begin() + long(inside), cb.hits.end(),
                       [&](const Hit& h) { return std::find(skip.begin(), skip.end(), h.object) != skip.end(); }),
        cb.hits.end());
    // Sorting comes before the cut to capacity, so a short array receives the nearest hits. Being
    // stable, it keeps start hits ahead of ray hits that are also at fraction 0.
    std::stable_sort(cb.hits.begin(), cb.hits.end(),
                     [](const Hit& a, const Hit& b) { return a.fraction < b.fraction; });
    uint32_t n = uint32_t(std::min<size_t>(capacity, cb.hits.size()));
    for (uint32_t i = 0; i < n; ++i) hit_out(cb.hits[i], from, ray, hits[i]);
    return n;
}

// Sweeps each convex part of the shape separately, without rotation, and keeps the hit with the
// smallest fraction. A shape with no convex parts finds nothing and returns 0.
uint8_t alder_jolt_shape_cast(PhysicsWorld* world, const PhysicsShape* shape, const float start[7],
                              const float sweep[3], uint32_t layer_mask, RayHit* hit) {
    btTransform com;
    if (!world || !shape || !start || !hit || !sweep || !transform_in(start, com) || !finite3(sweep)) return 0;
    btVector3 motion = vec_in(sweep);
    // The start is the centre-of-mass transform with the shape's own rotation.
    btTransform origin = com * btTransform(btQuaternion::getIdentity(), -shape->to_body.getOrigin());
    // Stepping back to the origin frame and forward again adds the principal-axis rotation while
    // the centre of mass stays put. With no rotation, a start at (0, 5, 0) and a centre offset of
    // (0, 1, 0), the origin is (0, 4, 0) and the body frame is back at (0, 5, 0).
    btTransform body = origin * shape->to_body;
    struct Sweep : btCollisionWorld::ClosestConvexResultCallback {
        uint32_t mask;
        uint32_t sub_shape = 0;
        // The base class merely stores these two points; the hit's point and fraction come from
        // the sweep.
        Sweep(uint32_t m) : ClosestConvexResultCallback(btVector3(0, 0, 0), btVector3(0, 0, 0)), mask(m) {}
        bool needsCollision(btBroadphaseProxy* p) const override { return proxy_accepts(mask, p); }
        btScalar addSingleResult(btCollisionWorld::LocalConvexResult& r, bool normal_in_world) override {
            sub_shape = sub_shape_of(r.m_localShapeInfo);
            return ClosestConvexResultCallback::addSingleResult(r, normal_in_world);
        }
    };
    bool found = false;
    Hit best{nullptr, 1, btVector3(0, 1, 0), 0};
    btVector3 best_point(0, 0, 0);
    for_each_convex(shape->bt.get(), body, [&](const btConvexShape* s, const btTransform& t, uint32_t) {
        // A fresh callback lets each part travel the full motion, and the comparison below chooses
        // between parts; on a tie the earlier part stays. The sub-shape kept is that of the body
        // hit, not of the moving part.
        Sweep cb(layer_mask);
        btTransform to = t;
        to.setOrigin(t.getOrigin() + motion);
        world->dynamics->convexSweepTest(s, t, to, cb);
        if (cb.hasHit() && (!found || cb.m_closestHitFraction < best.fraction)) {
            found = true;
            best = {cb.m_hitCollisionObject, cb.m_closestHitFraction, cb.m_hitNormalWorld, cb.sub_shape};
            best_point = cb.m_hitPointWorld;
        }
    });
    if (!found) return 0;
    hit->body = handle_of(best.object);
    vec_out(best_point - com.getOrigin(), hit->position);  // relative to the start, as documented
    vec_out(best.normal.length2() > 0 ? best.normal.normalized() : btVector3(0, 1, 0), hit->normal);
    hit->fraction = float(best.fraction);
    hit->sub_shape_id = best.sub_shape;
    return 1;
}

// Tests the sphere against each body's bounds, not its exact shape.
uint32_t alder_jolt_overlap_sphere(PhysicsWorld* world, const float centre[3], float radius, uint32_t layer_mask,
                                   uint64_t* bodies, uint32_t capacity) {
    if (!world || !bodies || capacity == 0 || !centre || !finite3(centre) || !std::isfinite(radius) || radius < 0)
        return 0;
    btVector3 c = vec_in(centre), r(radius, radius, radius);
    return overlap(*world, c - r, c + r, layer_mask, bodies, capacity, [&](const btVector3& lo, const btVector3& hi) {
        // Clamping the centre into the bounds gives their nearest point. For a unit sphere at the
        // origin and bounds starting at (0.8, 0.8, 0), the squared distance is 1.28, so the body
        // is left out although the two boxes overlap.
        btVector3 closest = c;
        closest.setMax(lo);
        closest.setMin(hi);
        return (closest - c).length2() <= btScalar(radius) * radius;
    });
}

uint32_t alder_jolt_overlap_box(PhysicsWorld* world, const float transform[7], const float half_extents[3],
                                uint32_t layer_mask, uint64_t* bodies, uint32_t capacity) {
    btTransform t;
    if (!world || !bodies || capacity == 0 || !transform || !half_extents || !transform_in(transform, t) ||
        !finite3(half_extents))
        return 0;
    const btMatrix3x3& r = t.getBasis();
    btVector3 h = vec_in(half_extents).absolute();
    // The turned box is replaced by the upright box around it. Half extents (1, 1, 1) turned 45
    // degrees about y become about (1.41, 1, 1.41), so a body near a corner can be reported
    // without touching the turned box.
    btVector3 extent = (r * btVector3(h.x(), 0, 0)).absolute() + (r * btVector3(0, h.y(), 0)).absolute() +
                       (r * btVector3(0, 0, h.z())).absolute();
    return overlap(*world, t.getOrigin() - extent, t.getOrigin() + extent, layer_mask, bodies, capacity,
                   [](const btVector3&, const btVector3&) { return true; });
}

// The point is searched as a box of zero size, so a body counts when its bounds contain the point,
// border included, even if its shape does not.
uint32_t alder_jolt_overlap_point(PhysicsWorld* world, const float point[3], uint32_t layer_mask, uint64_t* bodies,
                                  uint32_t capacity) {
    if (!world || !bodies || capacity == 0 || !point || !finite3(point)) return 0;
    btVector3 p = vec_in(point);
    return overlap(*world, p, p, layer_mask, bodies, capacity, [](const btVector3&, const btVector3&) { return true; });
}

}  // extern "C"
