/*
 * Builds a Bullet world holding a static floor and a grid of falling boxes, then steps it without
 * any body records. Creation adds the floor before the boxes, so body 0 is the floor and body 1
 * the first box, whose height is read back. The caller owns the scene until it is destroyed.
 */
#include "direct_scene.hpp"

#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>
#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletDynamics/ConstraintSolver/btSequentialImpulseConstraintSolver.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>

#include <memory>
#include <vector>

#include "internal.hpp"

namespace alder::jolt::direct {

// Members are destroyed in reverse order: bodies before their shapes, and the world before the
// solver, broad phase and dispatcher it points to.
struct FallingBoxes {
    btSoftBodyRigidBodyCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broad_phase;
    btSequentialImpulseConstraintSolver solver;
    btSoftRigidDynamicsWorld world{&dispatcher, &broad_phase, &solver, &configuration};
    btBoxShape floor_shape{btVector3(100, 1, 100)};
    btBoxShape box_shape{btVector3(0.5f, 0.5f, 0.5f)};
    std::vector<std::unique_ptr<btRigidBody>> bodies;
};

namespace {
btRigidBody* add(FallingBoxes& s, btCollisionShape* shape, btScalar mass, const btVector3& at) {
    btVector3 inertia(0, 0, 0);
    // Mass 0 keeps the inertia zero, which makes the body static in Bullet.
    if (mass > 0) shape->calculateLocalInertia(mass, inertia);
    btRigidBody::btRigidBodyConstructionInfo ci(mass, nullptr, shape, inertia);
    ci.m_startWorldTransform = btTransform(btQuaternion::getIdentity(), at);
    ci.m_friction = btScalar(0.5);
    s.bodies.push_back(std::make_unique<btRigidBody>(ci));
    s.world.addRigidBody(s.bodies.back().get());
    return s.bodies.back().get();
}
}  // namespace

FallingBoxes* falling_boxes_create(uint32_t count) {
    auto s = std::make_unique<FallingBoxes>();
    s->floor_shape.setMargin(btScalar(0.05));
    s->box_shape.setMargin(btScalar(0.05));
    s->world.setGravity(btVector3(0, btScalar(-9.81), 0));
    configure_solver(s->world.getSolverInfo());
    install_material_rules();
    add(*s, &s->floor_shape, 0, btVector3(0, -1, 0));
    for (uint32_t i = 0; i < count; ++i) {
        // Box 123 is column 3, row 2, layer 1, so it sits at (-2.5, 3.5, -4).
        btVector3 at(btScalar(i % 10) * 1.5f - 7, 2 + btScalar(i / 100) * 1.5f, btScalar((i / 10) % 10) * 1.5f - 7);
        add(*s, &s->box_shape, 1000, at);
    }
    return s.release();
}

// With 0 substeps Bullet advances by dt in one step instead of fixed slices.
void falling_boxes_step(FallingBoxes* s, float dt) { s->world.stepSimulation(dt, 0, dt); }

float falling_boxes_first_height(const FallingBoxes* s) {
    return float(s->bodies[1]->getWorldTransform().getOrigin().y());
}

void falling_boxes_destroy(FallingBoxes* s) {
    if (!s) return;
    // The bodies are deleted before the world, so it must let go of them first.
    for (auto& b : s->bodies) s->world.removeRigidBody(b.get());
    delete s;
}

}  // namespace alder::jolt::direct
