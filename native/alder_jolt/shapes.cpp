// Collision shapes: Bullet shapes expressed in their centre-of-mass frame, with the mass
// properties, volume and origin-frame bounds the interface reports.
#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btCapsuleShape.h>
#include <BulletCollision/CollisionShapes/btCompoundShape.h>
#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletCollision/CollisionShapes/btCylinderShape.h>
#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <LinearMath/btConvexHullComputer.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <set>

#include "internal.hpp"

namespace alder::jolt {
namespace {

constexpr float pi = 3.14159265358979f;
using ShapePtr = std::unique_ptr<PhysicsShape>;

bool finite(float v) { return std::isfinite(v); }
bool finite3(const btVector3& v) { return finite(v.x()) && finite(v.y()) && finite(v.z()); }

// Every maker ends here, because from_body is derived from to_body and would go stale if to_body
// changed later. Ownership leaves the unique_ptr, so the caller gets a raw pointer and has to give
// it back through shape_release.
PhysicsShape* finish(ShapePtr s) {
    s->from_body = s->to_body.inverse();
    return s.release();
}

// Inertia per kg of a solid box with these half extents.
btVector3 box_inertia(const btVector3& h) {
    // The textbook formula divides the squared full sides by 12; with half extents the factor 4
    // turns that into 3. Half extents (1, 2, 3) square to (1, 4, 9) and give (13/3, 10/3, 5/3).
    btVector3 d = h * h;
    return btVector3(d.y() + d.z(), d.x() + d.z(), d.x() + d.y()) / 3;
}

void set_bounds_box(PhysicsShape& s, const btVector3& half) {
    s.bounds_min = -half;
    s.bounds_max = half;
}

// Diagonalises a symmetric inertia tensor (origin frame, per kg) about the centre of mass and
// places the body frame on the principal axes.
void set_principal(PhysicsShape& s, const btVector3& com, const btMatrix3x3& tensor) {
    // diagonalize works in place, so it runs on a copy. Afterwards d holds the principal moments
    // and rot turns principal axes into the origin frame, which is the direction to_body needs.
    btMatrix3x3 d = tensor;
    btMatrix3x3 rot;
    d.diagonalize(rot, btScalar(1e-9), 32);
    s.inertia_per_kg = btVector3(d[0][0], d[1][1], d[2][2]);
    btQuaternion q;
    rot.getRotation(q);
    s.to_body = btTransform(q.normalized(), com);
}

// When polyhedron_props finds almost no volume it returns early and leaves the tensor unset, so a
// caller must test volume before reading inertia_per_kg.
struct MassProps {
    btScalar volume = 0;
    btVector3 com{0, 0, 0};
    btMatrix3x3 inertia_per_kg;  // about the centre of mass, origin frame
};

btMatrix3x3 outer(const btVector3& a, const btVector3& b) {
    return btMatrix3x3(a.x() * b.x(), a.x() * b.y(), a.x() * b.z(), a.y() * b.x(), a.y() * b.y(), a.y() * b.z(),
                       a.z() * b.x(), a.z() * b.y(), a.z() * b.z());
}
btMatrix3x3 scaled(const btMatrix3x3& m, btScalar k) { return btMatrix3x3(m[0] * k, m[1] * k, m[2] * k); }
btMatrix3x3 plus(const btMatrix3x3& a, const btMatrix3x3& b) {
    return btMatrix3x3(a[0] + b[0], a[1] + b[1], a[2] + b[2]);
}
// Inertia of a unit point mass at d from the reference point (parallel-axis term).
btMatrix3x3 parallel_axis(const btVector3& d) {
    // Computes |d|² times the identity minus d dᵀ. For d = (0, 2, 0) the result is diag(4, 0, 4):
    // an offset along y adds nothing to rotation about y.
    btMatrix3x3 m = scaled(outer(d, d), -1);
    btScalar l = d.length2();
    m[0][0] += l;
    m[1][1] += l;
    m[2][2] += l;
    return m;
}

// Mass properties of a closed triangulated polyhedron (unit density), by signed tetrahedra.
MassProps polyhedron_props(const std::vector<btVector3>& v, const std::vector<int>& tris) {
    // Each triangle forms a tetrahedron with the origin. Triangles facing away from the origin
    // count positive and those facing it negative, so the parts outside the solid cancel and the
    // origin may lie anywhere. This holds only if the surface is closed and wound one way
    // throughout.
    MassProps p;
    btScalar vol6 = 0;
    btVector3 com4(0, 0, 0);
    btMatrix3x3 cov(0, 0, 0, 0, 0, 0, 0, 0, 0);
    for (size_t i = 0; i + 2 < tris.size(); i += 3) {
        const btVector3& a = v[tris[i]];
        const btVector3& b = v[tris[i + 1]];
        const btVector3& c = v[tris[i + 2]];
        // Six times the signed volume of the tetrahedron. With corners at the unit points on x, y
        // and z it is 1, for a volume of 1/6.
        btScalar det = a.dot(b.cross(c));
        vol6 += det;
        // The centroid is (a + b + c + 0) / 4. The division by 4 and by the summed weight waits
        // until after the loop.
        com4 += det * (a + b + c);
        btVector3 s = a + b + c;
        btMatrix3x3 t = plus(plus(outer(a, a), outer(b, b)), plus(outer(c, c), outer(s, s)));
        // The integral of x xᵀ over a tetrahedron with one corner at the origin is its volume / 20
        // times this sum of outer products; with volume = det / 6 that makes det / 120.
        cov = plus(cov, scaled(t, det / 120));
    }
    p.volume = vol6 / 6;
    // The negated test also catches NaN, and it comes before the divisions below. Inward winding
    // gives a negative volume that passes here; the centre and tensor still come out right because
    // the signs cancel, and rejecting it is left to the caller.
    if (!(std::fabs(p.volume) > btScalar(1e-12))) return p;
    p.com = com4 / (4 * vol6);
    // Covariance about the centre of mass, then the inertia tensor, per unit volume.
    cov = plus(cov, scaled(outer(p.com, p.com), -p.volume));
    // The inertia tensor is the trace of the covariance times the identity, minus the covariance
    // itself.
    btScalar tr = cov[0][0] + cov[1][1] + cov[2][2];
    btMatrix3x3 inertia = scaled(cov, -1);
    inertia[0][0] += tr;
    inertia[1][1] += tr;
    inertia[2][2] += tr;
    p.inertia_per_kg = scaled(inertia, 1 / p.volume);
    return p;
}

// The hull's vertices and its faces as triangle fans.
bool hull_of(const std::vector<btVector3>& pts, btScalar shrink, btConvexHullComputer& hc, btScalar& shrunk) {
    // The points are repacked as tight float triples, since a btVector3 carries a fourth component
    // and its scalar type depends on how Bullet is built.
    std::vector<float> flat;
    flat.reserve(pts.size() * 3);
    for (const btVector3& p : pts) flat.insert(flat.end(), {float(p.x()), float(p.y()), float(p.z())});
    // Bullet moves each face inwards by shrink, but by no more than 0.9 of the smallest distance
    // from the hull's centre to a face. It returns the distance actually used, or a negative
    // number if nothing is left, so callers must use shrunk rather than the value they asked for.
    shrunk = hc.compute(flat.data(), 3 * sizeof(float), int(pts.size()), shrink, btScalar(0.9));
    // A tetrahedron is the smallest solid, so fewer than four vertices or faces means the points
    // enclose nothing.
    return shrunk >= 0 && hc.vertices.size() >= 4 && hc.faces.size() >= 4;
}

std::vector<int> hull_triangles(const btConvexHullComputer& hc) {
    std::vector<int> tris;
    for (int f = 0; f < hc.faces.size(); ++f) {
        // Fans the face out from the source vertex of its first edge: a face 0, 1, 2, 3 gives (0,
        // 1, 2) and (0, 2, 3). The triangles keep the face's edge order, on which the sign of the
        // volume in polyhedron_props depends.
        const btConvexHullComputer::Edge* first = &hc.edges[hc.faces[f]];
        int a = first->getSourceVertex();
        const btConvexHullComputer::Edge* e = first->getNextEdgeOfFace();
        int b = e->getSourceVertex();
        for (e = e->getNextEdgeOfFace(); e != first; e = e->getNextEdgeOfFace()) {
            int c = e->getSourceVertex();
            tris.insert(tris.end(), {a, b, c});
            b = c;
        }
    }
    return tris;
}

void bounds_of_points(PhysicsShape& s, const std::vector<btVector3>& pts) {
    // Starting from the first point keeps the origin out of the box when the points do not
    // surround it; pts must not be empty.
    s.bounds_min = s.bounds_max = pts.front();
    for (const btVector3& p : pts) {
        s.bounds_min.setMin(p);
        s.bounds_max.setMax(p);
    }
}

bool uniform(const btVector3& s) {
    // Compares magnitudes only, so a mirror such as (-2, 2, 2) counts as uniform. The tolerance is
    // relative to the largest one: at scale 2 the factors may differ by 2e-5.
    btScalar a = std::fabs(s.x()), b = std::fabs(s.y()), c = std::fabs(s.z());
    btScalar tol = btScalar(1e-5) * std::max({a, b, c});
    return std::fabs(a - b) <= tol && std::fabs(a - c) <= tol;
}

}  // namespace

PhysicsShape* make_box(const btVector3& half, float radius) {
    if (!finite3(half) || !finite(radius) || radius < 0) return nullptr;
    // The margin is taken out of the half extents, so a radius larger than one of them would leave
    // a core of negative size. As radius is at least 0, this also turns away negative half
    // extents, while a zero extent with zero radius passes.
    if (half.x() < radius || half.y() < radius || half.z() < radius) return nullptr;
    auto s = std::make_unique<PhysicsShape>();
    s->kind = ShapeKind::box;
    s->dims = half;
    s->convex_radius = radius;
    auto box = std::make_unique<btBoxShape>(half);
    // setMargin shrinks Bullet's inner box to match, so the outer size stays at half. Volume and
    // inertia below are those of the sharp-cornered box.
    box->setMargin(radius);
    // The plain pointer has to be taken before the move, which empties box. convex then points at
    // the object that bt owns; the other convex makers do the same.
    s->convex = box.get();
    s->bt = std::move(box);
    s->volume = float(8 * half.x() * half.y() * half.z());
    s->inertia_per_kg = box_inertia(half);
    set_bounds_box(*s, half);
    return finish(std::move(s));
}

PhysicsShape* make_sphere(float radius) {
    if (!finite(radius) || !(radius > 0)) return nullptr;
    auto s = std::make_unique<PhysicsShape>();
    s->kind = ShapeKind::sphere;
    s->radius = radius;
    auto sphere = std::make_unique<btSphereShape>(radius);
    s->convex = sphere.get();
    s->bt = std::move(sphere);
    s->volume = 4.0f / 3.0f * pi * radius * radius * radius;
    // A solid sphere has 2/5 r² per kg about any axis through its centre.
    s->inertia_per_kg = btVector3(1, 1, 1) * (0.4f * radius * radius);
    set_bounds_box(*s, btVector3(radius, radius, radius));
    return finish(std::move(s));
}

PhysicsShape* make_capsule(float half_height, float radius) {
    if (!finite(half_height) || !finite(radius) || !(radius > 0) || !(half_height > 0)) return nullptr;
    auto s = std::make_unique<PhysicsShape>();
    s->kind = ShapeKind::capsule;
    s->dims = btVector3(0, half_height, 0);
    s->radius = radius;
    // Bullet wants the full distance between the two cap centres, without the caps, and lays the
    // capsule along y.
    auto capsule = std::make_unique<btCapsuleShape>(radius, 2 * half_height);
    s->convex = capsule.get();
    s->bt = std::move(capsule);
    float r2 = radius * radius, h = half_height;
    float v_cyl = pi * r2 * 2 * h, v_sph = 4.0f / 3.0f * pi * r2 * radius;
    s->volume = v_cyl + v_sph;
    // At unit density the volumes serve as masses: a cylinder plus two half spheres that together
    // make one sphere. The sum is divided by the total volume further down to get it per kg.
    float iy = v_cyl * r2 / 2 + v_sph * 0.4f * r2;
    // A half sphere has its centroid 3/8 r beyond the cylinder's end; moving its inertia out to h
    // + 3/8 r leaves 0.4 r² + h² + 0.75 h r. With r = 1 and h = 1 the cylinder gives 2π · 7/12 and
    // the caps 4π/3 · 2.15, which over a volume of 10π/3 is 1.21 per kg, against 0.46 about y.
    float ix = v_cyl * (3 * r2 + 4 * h * h) / 12 + v_sph * (0.4f * r2 + h * h + 0.75f * h * radius);
    s->inertia_per_kg = btVector3(ix, iy, ix) / s->volume;
    set_bounds_box(*s, btVector3(radius, h + radius, radius));
    return finish(std::move(s));
}

PhysicsShape* make_cylinder(float half_height, float radius, float convex_radius) {
    if (!finite(half_height) || !finite(radius) || !finite(convex_radius)) return nullptr;
    // The rounding is carved out of the cylinder, so it can exceed neither the radius nor the half
    // height. With a convex radius of 0 this lets zero sizes through, which is why the next test
    // exists.
    if (convex_radius < 0 || half_height < convex_radius || radius < convex_radius) return nullptr;
    if (!(half_height > 0) || !(radius > 0)) return nullptr;
    auto s = std::make_unique<PhysicsShape>();
    s->kind = ShapeKind::cylinder;
    s->dims = btVector3(0, half_height, 0);
    s->radius = radius;
    s->convex_radius = convex_radius;
    auto cylinder = std::make_unique<btCylinderShape>(btVector3(radius, half_height, radius));
    cylinder->setMargin(convex_radius);
    s->convex = cylinder.get();
    s->bt = std::move(cylinder);
    float r2 = radius * radius, h = half_height;
    s->volume = pi * r2 * 2 * h;
    // The usual (3r² + height²) / 12 with height = 2h. As with the box, the rounded edge is
    // ignored.
    float ix = (3 * r2 + 4 * h * h) / 12;
    s->inertia_per_kg = btVector3(ix, r2 / 2, ix);
    set_bounds_box(*s, btVector3(radius, h, radius));
    return finish(std::move(s));
}

PhysicsShape* make_convex_hull(std::vector<btVector3> pts, float convex_radius) {
    // The upper limit keeps the point count, and three coordinates per point, within int, which
    // the hull code casts to. Three points pass here but cannot enclose a volume, so they are
    // refused further down.
    if (pts.size() < 3 || pts.size() > size_t(INT_MAX / 3)) return nullptr;
    if (!finite(convex_radius) || convex_radius < 0) return nullptr;
    for (const btVector3& p : pts)
        if (!finite3(p)) return nullptr;
    btConvexHullComputer hc;
    btScalar shrunk = 0;
    if (!hull_of(pts, 0, hc, shrunk)) return nullptr;
    std::vector<btVector3> verts(hc.vertices.size());
    for (int i = 0; i < hc.vertices.size(); ++i) verts[i] = hc.vertices[i];
    // Mass properties come from the full hull, before any shrinking, so the convex radius does not
    // change volume or inertia.
    MassProps mp = polyhedron_props(verts, hull_triangles(hc));
    if (!(mp.volume > btScalar(1e-9))) return nullptr;  // flat or degenerate

    auto s = std::make_unique<PhysicsShape>();
    s->kind = ShapeKind::convex_hull;
    s->convex_radius = convex_radius;
    s->volume = float(mp.volume);
    set_principal(*s, mp.com, mp.inertia_per_kg);
    // Uses all input points, which span the same box as the hull, and must run before pts is moved
    // away. The points stay in the origin frame, unshrunk, so that make_scaled can rebuild the
    // hull from them.
    bounds_of_points(*s, pts);
    s->points = std::move(pts);

    // The rounded hull: the point hull shrunk by the radius, with the radius as margin.
    btConvexHullComputer inner;
    btScalar margin = 0;
    // margin receives the distance Bullet really shrank by, and that is what the shape uses. A
    // cube of half size 0.1 with a radius of 0.5 shrinks by about 0.09 to a core of half size
    // 0.01. If shrinking fails, verts still holds the full hull.
    if (convex_radius > 0 && hull_of(s->points, convex_radius, inner, margin)) {
        verts.resize(inner.vertices.size());
        for (int i = 0; i < inner.vertices.size(); ++i) verts[i] = inner.vertices[i];
    } else {
        // A failed attempt may have written a negative value here.
        margin = 0;
    }
    btTransform from_body = s->to_body.inverse();
    auto hull = std::make_unique<btConvexHullShape>();
    // Bullet's shape lives in the centre-of-mass frame, hence the transform. Passing false puts
    // off the bounds update, which is then done once after the loop.
    for (const btVector3& v : verts) hull->addPoint(from_body * v, false);
    hull->recalcLocalAabb();
    hull->setMargin(margin);
    s->convex = hull.get();
    s->bt = std::move(hull);
    return finish(std::move(s));
}

PhysicsShape* make_mesh(std::vector<btVector3> verts, const std::vector<uint32_t>& tris_in) {
    if (verts.empty() || tris_in.empty() || verts.size() > size_t(INT_MAX / 3)) return nullptr;
    for (const btVector3& p : verts)
        if (!finite3(p)) return nullptr;
    // Sanitise: drop degenerate and duplicate triangles (same corners in the same winding).
    std::vector<std::array<uint32_t, 3>> tris;
    tris.reserve(tris_in.size() / 3);
    // Leftover indices that do not fill a triangle are ignored. An index out of range refuses the
    // whole mesh, while a degenerate triangle is merely dropped.
    for (size_t i = 0; i + 2 < tris_in.size(); i += 3) {
        std::array<uint32_t, 3> t{tris_in[i], tris_in[i + 1], tris_in[i + 2]};
        for (uint32_t k : t)
            if (k >= verts.size()) return nullptr;
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
        // The cross product's length is twice the area, so this drops triangles of area 5e-7 or
        // less, including those with distinct indices but collinear corners.
        if ((verts[t[1]] - verts[t[0]]).cross(verts[t[2]] - verts[t[0]]).length2() <= 1e-12f) continue;
        // Rotates the smallest index to the front so that equal triangles compare equal: (5, 2, 9)
        // and (9, 5, 2) both become (2, 9, 5). Rotation keeps the winding, so the reverse side (2,
        // 5, 9) remains a triangle of its own.
        std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
        tris.push_back(t);
    }
    std::set<std::array<uint32_t, 3>> seen;
    std::vector<std::array<uint32_t, 3>> kept;
    // The first occurrence wins and the input order is kept.
    for (const auto& t : tris)
        if (seen.insert(t).second) kept.push_back(t);
    if (kept.empty()) return nullptr;

    auto s = std::make_unique<PhysicsShape>();
    s->kind = ShapeKind::mesh;
    for (const auto& t : kept) {
        s->indices.insert(s->indices.end(), t.begin(), t.end());
        // The corners are stored twice: unsigned in indices, which make_scaled reads, and as int
        // for Bullet.
        s->mesh_indices.insert(s->mesh_indices.end(), {int(t[0]), int(t[1]), int(t[2])});
    }
    for (const btVector3& v : verts)
        s->mesh_vertices.insert(s->mesh_vertices.end(), {float(v.x()), float(v.y()), float(v.z())});
    bounds_of_points(*s, verts);
    s->points = std::move(verts);
    // No volume is integrated for a surface, so the solid box around all the vertices supplies the
    // inertia. volume and to_body are not set here.
    s->inertia_per_kg = box_inertia((s->bounds_max - s->bounds_min) / 2);
    // Bullet keeps these pointers and copies nothing, so both arrays must be complete by now and
    // must not be resized while the shape lives. The same goes for mesh_interface, which the shape
    // below refers to.
    s->mesh_interface = std::make_unique<btTriangleIndexVertexArray>(int(kept.size()), s->mesh_indices.data(),
                                                                     int(3 * sizeof(int)), int(s->points.size()),
                                                                     s->mesh_vertices.data(), int(3 * sizeof(float)));
    s->bt = std::make_unique<btBvhTriangleMeshShape>(s->mesh_interface.get(), true);
    return finish(std::move(s));
}

PhysicsShape* make_height_field(std::vector<float> samples, uint32_t count, const btVector3& offset,
                                const btVector3& scale, uint32_t block) {
    // Widening to size_t before multiplying keeps the square from wrapping around in 32 bits.
    if (count < 2 || size_t(count) * count != samples.size() || count > max_height_field_samples) return nullptr;
    if (!finite3(offset) || !finite3(scale)) return nullptr;
    // Bullet's terrain has no holes and no mirrored scales.
    if (!(scale.x() > 0) || !(scale.y() > 0) || !(scale.z() > 0)) return nullptr;
    float lo = FLT_MAX, hi = -FLT_MAX;
    for (float h : samples) {
        // FLT_MAX is finite, so it takes a test of its own to refuse it.
        if (!finite(h) || h == FLT_MAX) return nullptr;
        lo = std::min(lo, h);
        hi = std::max(hi, h);
    }
    auto s = std::make_unique<PhysicsShape>();
    s->kind = ShapeKind::height_field;
    s->samples = std::move(samples);
    s->sample_count = count;
    // Bullet's terrain takes no block size; it is only recorded, with 0 replaced by 4, and passed
    // on when the shape is scaled.
    s->block_size = block == 0 ? 4 : block;
    s->offset = offset;
    s->scale = scale;
    // count samples per side span count - 1 cells. With 3 samples, zero offset, scale (2, 1, 2)
    // and heights 0 to 5, the bounds run from (0, 0, 0) to (4, 5, 4) and the body frame sits at
    // (2, 2.5, 2).
    float n = float(count - 1);
    s->bounds_min = offset + scale * btVector3(0, lo, 0);
    s->bounds_max = offset + scale * btVector3(n, hi, n);
    s->inertia_per_kg = box_inertia((s->bounds_max - s->bounds_min) / 2);
    // Bullet centres the terrain on the middle of its bounds: the body frame sits there.
    s->to_body = btTransform(btQuaternion::getIdentity(), (s->bounds_min + s->bounds_max) / 2);
    // The terrain reads its heights straight from s->samples, so that buffer must stay put. lo and
    // hi are passed unscaled because setLocalScaling applies the scale afterwards; the 1 after hi
    // makes y the up axis.
    auto hf = std::make_unique<btHeightfieldTerrainShape>(int(count), int(count), s->samples.data(), btScalar(1), lo,
                                                          hi, 1, PHY_FLOAT, false);
    hf->setLocalScaling(scale);
    s->bt = std::move(hf);
    return finish(std::move(s));
}

PhysicsShape* make_compound(const std::vector<PhysicsShape*>& children, const std::vector<btTransform>& placements) {
    // The child pointers themselves are dereferenced without a test, so callers must not pass a
    // null entry.
    if (children.empty() || children.size() != placements.size()) return nullptr;
    auto s = std::make_unique<PhysicsShape>();
    s->kind = ShapeKind::compound;
    btScalar volume = 0;
    btVector3 com(0, 0, 0);
    bool first = true;
    for (size_t i = 0; i < children.size(); ++i) {
        const PhysicsShape& c = *children[i];
        volume += c.volume;
        // The child's centre of mass, brought into the compound's frame and weighted by volume,
        // meaning that all children are given the same density.
        com += c.volume * (placements[i] * c.to_body.getOrigin());
        // Child bounds, transformed, as an axis-aligned box.
        for (int k = 0; k < 8; ++k) {
            // The three bits of k choose max or min per axis: k = 5 is max x, min y, max z. For a
            // rotated child the box around the eight corners can be larger than the child itself.
            btVector3 corner((k & 1) ? c.bounds_max.x() : c.bounds_min.x(),
                             (k & 2) ? c.bounds_max.y() : c.bounds_min.y(),
                             (k & 4) ? c.bounds_max.z() : c.bounds_min.z());
            btVector3 p = placements[i] * corner;
            if (first) s->bounds_min = s->bounds_max = p;
            s->bounds_min.setMin(p);
            s->bounds_max.setMax(p);
            first = false;
        }
    }
    btMatrix3x3 tensor(0, 0, 0, 0, 0, 0, 0, 0, 0);
    // The first loop had to finish before this one, since the offsets below need the final centre
    // of mass.
    if (volume > btScalar(1e-12)) {
        com /= volume;
        for (size_t i = 0; i < children.size(); ++i) {
            const PhysicsShape& c = *children[i];
            // Turns the child's principal axes into the compound's axes, so that r d rᵀ is its
            // inertia seen from the compound.
            btMatrix3x3 r = placements[i].getBasis() * c.to_body.getBasis();
            btMatrix3x3 d(c.inertia_per_kg.x(), 0, 0, 0, c.inertia_per_kg.y(), 0, 0, 0, c.inertia_per_kg.z());
            btMatrix3x3 local = r * d * r.transpose();
            btVector3 off = placements[i] * c.to_body.getOrigin() - com;
            // Per-kg inertia is weighted by volume here and divided by the total after the loop.
            // Two unit cubes at x = -1 and x = 1 each have 1/6 about every axis plus an offset
            // term of (0, 1, 1), which gives (1/6, 7/6, 7/6).
            tensor = plus(tensor, scaled(plus(local, parallel_axis(off)), c.volume));
        }
        tensor = scaled(tensor, 1 / volume);
    } else {
        // Without volume there are no weights, for example when all children are boxes with a zero
        // extent. The body frame then stays at the compound's origin and the bounding box supplies
        // the inertia.
        com.setZero();
        btVector3 e = box_inertia((s->bounds_max - s->bounds_min) / 2);
        tensor = btMatrix3x3(e.x(), 0, 0, 0, e.y(), 0, 0, 0, e.z());
    }
    s->volume = float(volume);
    set_principal(*s, com, tensor);
    // finish computes this again, but the children have to be placed first.
    btTransform from_body = s->to_body.inverse();
    // Above eight children Bullet keeps a dynamic bounding-box tree over them; the second argument
    // only reserves room.
    auto compound = std::make_unique<btCompoundShape>(children.size() > 8, int(children.size()));
    for (size_t i = 0; i < children.size(); ++i) {
        // A child's Bullet shape lives in the child's own body frame, so the chain reads from
        // right to left: child body, child origin, compound origin, compound body.
        compound->addChildShape(from_body * placements[i] * children[i]->to_body, children[i]->bt.get());
        // Bullet stores only a plain pointer to the child's shape, so this reference keeps it
        // alive. A child listed twice is counted twice, and shape_release drops one reference per
        // entry to match.
        shape_add_ref(children[i]);
    }
    s->children = children;
    s->placements = placements;
    s->bt = std::move(compound);
    return finish(std::move(s));
}

PhysicsShape* make_offset_com(PhysicsShape* inner, const btVector3& offset) {
    if (!inner || !finite3(offset)) return nullptr;
    auto s = std::make_unique<PhysicsShape>();
    s->kind = ShapeKind::offset_center_of_mass;
    s->offset = offset;
    s->volume = inner->volume;
    // The inertia is carried over as it is, with no parallel-axis term for the offset.
    s->inertia_per_kg = inner->inertia_per_kg;
    s->bounds_min = inner->bounds_min;
    s->bounds_max = inner->bounds_max;
    // Only the position of the body frame moves. The geometry must stay where it was in the origin
    // frame, so child shifts it back: with no rotation and an offset of (0, -1, 0) it sits at (0,
    // 1, 0) in the new body frame.
    s->to_body = btTransform(inner->to_body.getRotation(), inner->to_body.getOrigin() + offset);
    btTransform child = s->to_body.inverse() * inner->to_body;
    auto compound = std::make_unique<btCompoundShape>(false, 1);
    compound->addChildShape(child, inner->bt.get());
    s->bt = std::move(compound);
    if (inner->convex) {
        s->convex = inner->convex;
        // convex still belongs to inner, which the reference below keeps alive. Multiplying the
        // transforms lets offsets be nested.
        s->convex_in_body = child * inner->convex_in_body;
    }
    shape_add_ref(inner);
    s->children.push_back(inner);
    return finish(std::move(s));
}

// A copy of the shape with its geometry scaled; the result is a shape of the same kind.
PhysicsShape* make_scaled(const PhysicsShape* inner, const btVector3& sc) {
    if (!inner || !finite3(sc) || sc.x() == 0 || sc.y() == 0 || sc.z() == 0) return nullptr;
    btVector3 a = sc.absolute();
    // Scaling the convex radius by the smallest factor keeps it within each scaled extent. A box
    // of half size 1 and radius 0.5 scaled by (2, 0.25, 2) becomes (2, 0.25, 2) with radius 0.125.
    btScalar amin = std::min({a.x(), a.y(), a.z()});
    switch (inner->kind) {
        case ShapeKind::box: return make_box(inner->dims * a, float(inner->convex_radius * amin));
        // A non-uniform scale would make an ellipsoid, which this kind cannot represent, so the
        // result is null; the capsule has the same limit.
        case ShapeKind::sphere: return uniform(sc) ? make_sphere(float(inner->radius * a.x())) : nullptr;
        case ShapeKind::capsule:
            return uniform(sc) ? make_capsule(float(inner->dims.y() * a.x()), float(inner->radius * a.x())) : nullptr;
        case ShapeKind::cylinder:
            // Only x and z have to agree, which keeps the cross-section round; the height along y
            // may scale freely.
            if (!uniform(btVector3(sc.x(), sc.z(), sc.x()))) return nullptr;
            return make_cylinder(float(inner->dims.y() * a.y()), float(inner->radius * a.x()),
                                 float(inner->convex_radius * amin));
        case ShapeKind::convex_hull: {
            std::vector<btVector3> pts = inner->points;
            for (btVector3& p : pts) p *= sc;
            return make_convex_hull(std::move(pts), float(inner->convex_radius * amin));
        }
        case ShapeKind::mesh: {
            std::vector<btVector3> pts = inner->points;
            for (btVector3& p : pts) p *= sc;
            std::vector<uint32_t> tris = inner->indices;
            if (sc.x() * sc.y() * sc.z() < 0)  // a mirror turns the winding over
                for (size_t i = 0; i + 2 < tris.size(); i += 3) std::swap(tris[i + 1], tris[i + 2]);
            return make_mesh(std::move(pts), tris);
        }
        case ShapeKind::height_field:
            // A negative factor on any axis makes the terrain scale negative, and
            // make_height_field then returns null.
            return make_height_field(inner->samples, inner->sample_count, inner->offset * sc, inner->scale * sc,
                                     inner->block_size);
        case ShapeKind::compound: {
            std::vector<PhysicsShape*> kids;
            std::vector<btTransform> places;
            bool ok = true;
            for (size_t i = 0; i < inner->children.size() && ok; ++i) {
                const btTransform& p = inner->placements[i];
                // The scale seen along the child's own axes.
                const btMatrix3x3& r = p.getBasis();
                // Computes rᵀ S r and keeps its diagonal. A child turned 90 degrees about z under
                // a scale of (2, 3, 1) sees (3, 2, 1). Off-diagonal terms, the shear that arises
                // when a tilted child is scaled unevenly, are dropped, so there the result is an
                // approximation.
                btMatrix3x3 m = r.transpose() * btMatrix3x3(sc.x(), 0, 0, 0, sc.y(), 0, 0, 0, sc.z()) * r;
                PhysicsShape* k = make_scaled(inner->children[i], btVector3(m[0][0], m[1][1], m[2][2]));
                ok = k != nullptr;
                if (ok) {
                    kids.push_back(k);
                    places.emplace_back(p.getBasis(), p.getOrigin() * sc);
                }
            }
            PhysicsShape* out = ok ? make_compound(kids, places) : nullptr;
            // make_compound has taken its own references, so the local ones go in either case. If
            // a child failed, this frees the copies made before it.
            for (PhysicsShape* k : kids) shape_release(k);
            return out;
        }
        case ShapeKind::offset_center_of_mass: {
            PhysicsShape* k = make_scaled(inner->children.front(), sc);
            // A failed copy needs no test: make_offset_com returns null for a null shape and
            // shape_release ignores one.
            PhysicsShape* out = make_offset_com(k, inner->offset * sc);
            shape_release(k);
            return out;
        }
    }
    return nullptr;
}

void shape_add_ref(PhysicsShape* s) {
    // Relaxed order is enough because the caller already holds a reference, so the object cannot
    // go away meanwhile.
    if (s) s->refs.fetch_add(1, std::memory_order_relaxed);
}

void shape_release(PhysicsShape* s) {
    // fetch_sub returns the count before the decrement, so 1 marks the last holder.
    // Acquire-release order makes the other threads' earlier writes visible before the delete.
    if (!s || s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The list has to be moved out because it would be destroyed along with s, and the children
    // are still to be released afterwards.
    std::vector<PhysicsShape*> children = std::move(s->children);
    delete s;  // the Bullet shapes first: a compound points at its children's shapes
    for (PhysicsShape* c : children) shape_release(c);
}

}  // namespace alder::jolt

using namespace alder::jolt;

namespace {
std::vector<btVector3> points_in(const float* p, uint32_t n) {
    std::vector<btVector3> out(n);
    // Points are packed triples; the cast keeps 3 * i from wrapping around in 32 bits for large
    // counts.
    for (uint32_t i = 0; i < n; ++i) out[i] = vec_in(p + 3 * size_t(i));
    return out;
}
}  // namespace

extern "C" {

PhysicsShape* alder_jolt_shape_box(const float half_extents[3], float convex_radius) {
    return half_extents ? make_box(vec_in(half_extents), convex_radius) : nullptr;
}

PhysicsShape* alder_jolt_shape_sphere(float radius) { return make_sphere(radius); }

PhysicsShape* alder_jolt_shape_capsule(float half_height, float radius) { return make_capsule(half_height, radius); }

PhysicsShape* alder_jolt_shape_cylinder(float half_height, float radius, float convex_radius) {
    return make_cylinder(half_height, radius, convex_radius);
}

PhysicsShape* alder_jolt_shape_convex_hull(const float* points, uint32_t point_count, float convex_radius) {
    if (!points || point_count < 3) return nullptr;
    return make_convex_hull(points_in(points, point_count), convex_radius);
}

PhysicsShape* alder_jolt_shape_mesh(const float* vertices, uint32_t vertex_count, const uint32_t* indices,
                                    uint32_t triangle_count) {
    if (!vertices || !indices || vertex_count == 0 || triangle_count == 0) return nullptr;
    std::vector<uint32_t> tris(indices, indices + 3 * size_t(triangle_count));
    return make_mesh(points_in(vertices, vertex_count), tris);
}

PhysicsShape* alder_jolt_shape_height_field(const float* samples, uint32_t sample_count, const float offset[3],
                                            const float scale[3], uint32_t block_size) {
    // Checked before the samples are copied, so a huge count can neither blow up the square below
    // nor read far past the input.
    if (sample_count > max_height_field_samples) {
        std::fprintf(stderr, "alder_jolt_shape_height_field: %u samples per side, more than %u\n", sample_count,
                     max_height_field_samples);
        return nullptr;
    }
    if (!samples || sample_count < 2 || !offset || !scale) return nullptr;
    // sample_count is per side, so the caller must supply its square in floats.
    std::vector<float> s(samples, samples + size_t(sample_count) * sample_count);
    return make_height_field(std::move(s), sample_count, vec_in(offset), vec_in(scale), block_size);
}

PhysicsShape* alder_jolt_shape_static_compound(PhysicsShape* const* shapes, const float* placements, uint32_t count) {
    if (!shapes || !placements || count == 0) return nullptr;
    std::vector<PhysicsShape*> children;
    std::vector<btTransform> places;
    for (uint32_t i = 0; i < count; ++i) {
        btTransform t;
        // Each placement takes seven floats. No references have been taken yet, so returning in
        // mid-loop leaves nothing to undo.
        if (!shapes[i] || !transform_in(placements + 7 * size_t(i), t)) return nullptr;
        children.push_back(shapes[i]);
        places.push_back(t);
    }
    return make_compound(children, places);
}

PhysicsShape* alder_jolt_shape_scaled(PhysicsShape* shape, const float scale[3]) {
    // The result is built from scaled copies, children included, and holds no reference to the
    // source shape.
    return shape && scale ? make_scaled(shape, vec_in(scale)) : nullptr;
}

PhysicsShape* alder_jolt_shape_offset_center_of_mass(PhysicsShape* shape, const float offset[3]) {
    // Unlike scaling, this wraps the given shape and takes a reference to it; the caller keeps its
    // own reference and may release it at any time.
    return shape && offset ? make_offset_com(shape, vec_in(offset)) : nullptr;
}

void alder_jolt_shape_add_ref(PhysicsShape* shape) { shape_add_ref(shape); }

void alder_jolt_shape_release(PhysicsShape* shape) { shape_release(shape); }

void alder_jolt_shape_local_bounds(const PhysicsShape* shape, float min_out[3], float max_out[3]) {
    // A null shape reports an empty box at the origin, and either output pointer may be null if
    // the caller does not need it.
    btVector3 lo = shape ? shape->bounds_min : btVector3(0, 0, 0);
    btVector3 hi = shape ? shape->bounds_max : btVector3(0, 0, 0);
    if (min_out) vec_out(lo, min_out);
    if (max_out) vec_out(hi, max_out);
}

float alder_jolt_shape_volume(const PhysicsShape* shape) { return shape ? shape->volume : 0.0f; }

}  // extern "C"
