// Wheeled vehicle: Bullet's raycast vehicle on a 1,500 kg chassis body, driven by our own engine,
// automatic gearbox, rear differential and brakes, all updated inside each collision step.
#include <BulletDynamics/Vehicle/btRaycastVehicle.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>

#include <algorithm>
#include <cmath>

#include "internal.hpp"
#include "vehicle_inspect.hpp"

namespace alder::jolt {
namespace {

constexpr float chassis_mass = 1500;
constexpr float two_pi = 6.283185307f;

// Drivetrain figures of an ordinary petrol car.
constexpr float min_rpm = 1000, max_rpm = 6000;
constexpr float shift_up_rpm = 4000, shift_down_rpm = 2000;
constexpr float gear_ratios[] = {2.66f, 1.78f, 1.3f, 1.0f, 0.74f};
constexpr int gear_count = 5;
constexpr float reverse_ratio = -2.9f;
constexpr float differential_ratio = 3.42f;
constexpr float shift_time = 0.5f;  // seconds between two shifts
constexpr float max_slope = 80.0f * 3.14159265f / 180.0f;

// Suspension near 1.5 Hz with half-critical damping for a quarter of the chassis on each wheel
// (Bullet's stiffness and damping are per unit of chassis mass).
constexpr float suspension_stiffness = 22.2f;
constexpr float suspension_damping = 2.4f;
constexpr float tyre_friction = 1.5f;

// The wheel rays of layer 0: bodies on the layers layer 0 may meet, never the chassis, a sensor
// or a soft body.
class LayerRaycaster : public btVehicleRaycaster {
public:
    LayerRaycaster(PhysicsWorld& w, const btCollisionObject* chassis, const btVector3& up)
        : world_(w), chassis_(chassis), up_(up) {}

    void* castRay(const btVector3& from, const btVector3& to, btVehicleRaycasterResult& result) override {
        struct Callback : btCollisionWorld::ClosestRayResultCallback {
            Callback(const btVector3& a, const btVector3& b) : ClosestRayResultCallback(a, b) {}
            bool needsCollision(btBroadphaseProxy* proxy) const override {
                auto* o = static_cast<const btCollisionObject*>(proxy->m_clientObject);
                const BodyRecord* r = record_of(o);
                return o != chassis && r && r->rigid && !r->sensor && layers_collide(*world, 0, r->layer);
            }
            const PhysicsWorld* world = nullptr;
            const btCollisionObject* chassis = nullptr;
        } cb(from, to);
        cb.world = &world_;
        cb.chassis = chassis_;
        world_.dynamics->rayTest(from, to, cb);
        if (!cb.hasHit()) return nullptr;
        // Slopes steeper than the tester's limit are not driven on.
        if (cb.m_hitNormalWorld.dot(up_) < std::cos(max_slope)) return nullptr;
        result.m_hitPointInWorld = cb.m_hitPointWorld;
        result.m_hitNormalInWorld = cb.m_hitNormalWorld.normalized();
        result.m_distFraction = cb.m_closestHitFraction;
        return const_cast<btCollisionObject*>(cb.m_collisionObject);
    }

private:
    PhysicsWorld& world_;
    const btCollisionObject* chassis_;
    btVector3 up_;
};

int axis_of(const btVector3& v) { return v.absolute().maxAxis(); }

}  // namespace
}  // namespace alder::jolt

using namespace alder::jolt;

// Bullet's raycast vehicle with the drivetrain run before each of its updates.
struct PhysicsVehicle : btRaycastVehicle {
    PhysicsVehicle(const btVehicleTuning& tuning, btRigidBody* chassis, LayerRaycaster* caster)
        : btRaycastVehicle(tuning, chassis, caster) {}

    void updateAction(btCollisionWorld*, btScalar dt) override {
        // A sleeping car stays as it is; Bullet would otherwise pile impulses on the body. A
        // chassis destroyed on its own leaves the car inert.
        if (!(dt > 0) || !chassis_live() || !getRigidBody()->isActive()) return;
        drivetrain(float(dt));
        btScalar before[4];
        for (int i = 0; i < 4; ++i) before[i] = getWheelInfo(i).m_rotation;
        updateVehicle(dt);
        for (int i = 0; i < 4; ++i) {
            btWheelInfo& w = getWheelInfo(i);
            if (locked[i]) {  // a wheel braked harder than it is driven does not turn
                w.m_rotation = before[i];
                w.m_deltaRotation = 0;
            }
            spin[i] = locked[i] ? 0.0f : rolling_speed(w, spin[i]);
        }
        limit_tilt();
    }

    // Rolling without slip on the ground: the ground speed along the wheel's heading over its
    // radius; a wheel in the air keeps turning, slowing a little.
    float rolling_speed(const btWheelInfo& w, float last) const {
        if (!w.m_raycastInfo.m_isInContact) return last * 0.99f;
        const btRigidBody* body = getRigidBody();
        btVector3 at = w.m_raycastInfo.m_contactPointWS;
        btVector3 v = body->getVelocityInLocalPoint(at - body->getCenterOfMassPosition());
        btVector3 n = w.m_raycastInfo.m_contactNormalWS;
        btVector3 axle =
            quatRotate(btQuaternion(-w.m_raycastInfo.m_wheelDirectionWS, w.m_steering), w.m_raycastInfo.m_wheelAxleWS);
        btVector3 heading = n.cross(axle);
        if (heading.length2() < 1e-12) return last;
        return float(v.dot(heading.normalized()) / w.m_wheelsRadius);
    }

    void drivetrain(float dt) {
        float throttle = std::isfinite(forward) ? std::clamp(forward, -1.0f, 1.0f) : 0.0f;
        float steer = std::isfinite(right) ? std::clamp(right, -1.0f, 1.0f) : 0.0f;
        float braking = std::isfinite(brake) ? std::clamp(brake, 0.0f, 1.0f) : 0.0f;
        float hand = std::isfinite(hand_brake) ? std::clamp(hand_brake, 0.0f, 1.0f) : 0.0f;

        // Reverse is engaged from (near) standstill and left the same way.
        float speed = float(getRigidBody()->getLinearVelocity().dot(forward_world()));
        if (throttle < 0 && gear > 0 && speed < 0.5f) gear = -1;
        if (throttle > 0 && gear < 0 && speed > -0.5f) gear = 1;
        float ratio = (gear < 0 ? reverse_ratio : gear_ratios[gear - 1]) * differential_ratio;

        float wheel_speed = (std::fabs(spin[2]) + std::fabs(spin[3])) / 2;
        rpm = std::clamp(wheel_speed * std::fabs(ratio) * 60.0f / two_pi, min_rpm, max_rpm);
        shift_timer = std::max(0.0f, shift_timer - dt);
        if (gear > 0 && shift_timer == 0) {
            if (rpm > shift_up_rpm && gear < gear_count) {
                ++gear;
                shift_timer = shift_time;
            } else if (rpm < shift_down_rpm && gear > 1) {
                --gear;
                shift_timer = shift_time;
            }
        }

        // Throttle in the direction of the engaged gear drives; the engine gives no torque at its
        // limit. The open differential splits the torque evenly between wheels 2 and 3.
        float drive = std::fabs(throttle) * (rpm < max_rpm ? max_torque : 0.0f) * ratio;
        if ((throttle < 0) != (gear < 0)) drive = 0;
        for (int i = 0; i < 4; ++i) {
            float wheel_drive = i >= 2 ? drive / 2 : 0.0f;
            float radius = float(getWheelInfo(i).m_wheelsRadius);
            float brake_torque = braking * max_brake + (i >= 2 ? hand * max_hand_brake : 0.0f);
            applyEngineForce(wheel_drive / radius, i);
            // Bullet's brake is the largest rolling-friction impulse of one update.
            setBrake(brake_torque / radius * dt, i);
            locked[i] = brake_torque > 0 && brake_torque >= std::fabs(wheel_drive);
            setSteeringValue(i < 2 ? -steer * max_steer : 0.0f, i);  // Bullet steers left
        }
    }

    bool chassis_live() const { return body_lookup(world, chassis) != nullptr; }

    btVector3 forward_world() const { return getRigidBody()->getWorldTransform().getBasis() * forward_body; }

    // The chassis is kept within its pitch and roll limit: rotation further away is removed.
    void limit_tilt() {
        btRigidBody* body = getRigidBody();
        btVector3 chassis_up = body->getWorldTransform().getBasis() * up_body;
        btScalar tilt = chassis_up.angle(up_world);
        if (!(tilt > max_tilt)) return;
        btVector3 axis = up_world.cross(chassis_up);
        if (axis.length2() < 1e-12) return;
        axis.normalize();
        btVector3 w = body->getAngularVelocity();
        btScalar away = w.dot(axis);
        if (away > 0) body->setAngularVelocity(w - axis * away);
    }

    std::unique_ptr<LayerRaycaster> caster;
    PhysicsWorld* world = nullptr;
    uint64_t chassis = 0;
    btVector3 up_body{0, 1, 0}, forward_body{0, 0, 1}, up_world{0, 1, 0};
    float max_tilt = 3.14159265f;
    float max_steer = 0, max_brake = 0, max_hand_brake = 0, max_torque = 0;
    float forward = 0, right = 0, brake = 0, hand_brake = 0;
    int gear = 1;
    float rpm = min_rpm;
    float shift_timer = 0;
    float spin[4] = {0, 0, 0, 0};
    bool locked[4] = {false, false, false, false};
};

namespace {

bool usable(const VehicleDesc& d) {
    for (float v : d.up)
        if (!std::isfinite(v)) return false;
    for (float v : d.forward)
        if (!std::isfinite(v)) return false;
    for (float v : d.wheel_positions)
        if (!std::isfinite(v)) return false;
    btVector3 up(d.up[0], d.up[1], d.up[2]), fw(d.forward[0], d.forward[1], d.forward[2]);
    if (up.length2() < 1e-12 || fw.length2() < 1e-12 || up.cross(fw).length2() < 1e-12) return false;
    for (float v : {d.wheel_radius, d.wheel_width, d.suspension_min_length, d.suspension_max_length, d.max_steer_angle,
                    d.max_brake_torque, d.max_hand_brake_torque, d.engine_max_torque, d.max_pitch_roll_angle})
        if (!std::isfinite(v)) return false;
    return d.wheel_radius > 0 && d.suspension_max_length >= d.suspension_min_length && d.suspension_min_length >= 0;
}

}  // namespace

extern "C" {

PhysicsVehicle* alder_jolt_vehicle_create(PhysicsWorld* world, PhysicsShape* chassis_shape, const VehicleDesc* desc,
                                          const float position[3], const float rotation[4]) {
    if (!world || !chassis_shape || !desc || !position || !rotation || !usable(*desc)) return nullptr;
    PhysicsBodyDesc bd{};
    bd.motion_type = 2;
    for (int i = 0; i < 3; ++i) bd.position[i] = position[i];
    for (int i = 0; i < 4; ++i) bd.rotation[i] = rotation[i];
    bd.gravity_factor = 1;
    bd.friction = 0.5f;
    bd.mass = chassis_mass;  // inertia from the shape, scaled to this mass
    bd.object_layer = desc->chassis_object_layer;
    bd.allow_sleeping = 1;
    bd.activate = 1;
    uint64_t chassis = alder_jolt_body_create(world, chassis_shape, &bd);
    BodyRecord* r = body_lookup(world, chassis);
    if (!r) return nullptr;  // full world or unusable placement: nothing was added

    btVector3 up = vec_in(desc->up).normalized();
    btVector3 forward = vec_in(desc->forward).normalized();
    const btTransform& from_body = chassis_shape->from_body;  // origin frame to body frame
    btVector3 up_body = from_body.getBasis() * up;
    btVector3 forward_body = from_body.getBasis() * forward;
    btVector3 axle = forward_body.cross(up_body);  // the wheels' right

    btRaycastVehicle::btVehicleTuning tuning;
    tuning.m_suspensionStiffness = suspension_stiffness;
    tuning.m_suspensionCompression = suspension_damping;
    tuning.m_suspensionDamping = suspension_damping;
    tuning.m_frictionSlip = tyre_friction;
    tuning.m_maxSuspensionTravelCm = (desc->suspension_max_length - desc->suspension_min_length) * 100;
    tuning.m_maxSuspensionForce = 1e6f;

    btVector3 up_world = r->rigid->getWorldTransform().getBasis() * up_body;
    auto caster = std::make_unique<LayerRaycaster>(*world, r->rigid, up_world);
    auto* v = new PhysicsVehicle(tuning, r->rigid, caster.get());
    v->caster = std::move(caster);
    v->chassis = chassis;
    v->world = world;
    int right_axis = axis_of(axle), up_axis = axis_of(up_body), forward_axis = axis_of(forward_body);
    if (right_axis != up_axis && up_axis != forward_axis && right_axis != forward_axis)
        v->setCoordinateSystem(right_axis, up_axis, forward_axis);
    v->up_body = up_body;
    v->forward_body = forward_body;
    v->up_world = up_world;
    v->max_tilt = desc->max_pitch_roll_angle;
    v->max_steer = desc->max_steer_angle;
    v->max_brake = desc->max_brake_torque;
    v->max_hand_brake = desc->max_hand_brake_torque;
    v->max_torque = desc->engine_max_torque;
    for (int i = 0; i < 4; ++i) {
        btVector3 at = from_body * vec_in(desc->wheel_positions + 3 * i);
        btWheelInfo& w =
            v->addWheel(at, -up_body, axle, desc->suspension_max_length, desc->wheel_radius, tuning, i < 2);
        w.m_rollInfluence = 0.1f;
    }
    world->dynamics->addAction(v);
    return v;
}

void alder_jolt_vehicle_destroy(PhysicsWorld* world, PhysicsVehicle* vehicle) {
    if (!world || !vehicle) return;
    world->dynamics->removeAction(vehicle);
    alder_jolt_body_destroy(world, vehicle->chassis);
    delete vehicle;
}

uint64_t alder_jolt_vehicle_body(PhysicsWorld*, const PhysicsVehicle* vehicle) {
    return vehicle ? vehicle->chassis : 0;
}

void alder_jolt_vehicle_set_input(PhysicsWorld* world, PhysicsVehicle* vehicle, float forward, float right, float brake,
                                  float hand_brake) {
    if (!world || !vehicle) return;
    vehicle->forward = forward;
    vehicle->right = right;
    vehicle->brake = brake;
    vehicle->hand_brake = hand_brake;
    // Any input other than exactly 0 (NaN included) wakes a sleeping car.
    if (!(forward == 0 && right == 0 && brake == 0 && hand_brake == 0))
        alder_jolt_body_activate(world, vehicle->chassis);
}

float alder_jolt_vehicle_wheel_transform(PhysicsWorld* world, const PhysicsVehicle* vehicle, uint32_t wheel,
                                         uint32_t component) {
    if (!world || !vehicle || wheel >= 4 || component > 6 || !vehicle->chassis_live()) return 0;
    auto* v = const_cast<PhysicsVehicle*>(vehicle);
    v->updateWheelTransform(int(wheel), false);
    const btWheelInfo& w = v->getWheelInfo(int(wheel));
    // The wheel model's right axis is its y axis and its up axis its x axis.
    btVector3 up = -w.m_raycastInfo.m_wheelDirectionWS;
    btVector3 right = w.m_raycastInfo.m_wheelAxleWS;
    if (up.length2() < 1e-12 || right.length2() < 1e-12) return 0;
    up.normalize();
    right = (right - up * right.dot(up)).normalized();
    btMatrix3x3 basis(up.x(), right.x(), up.cross(right).x(), up.y(), right.y(), up.cross(right).y(), up.z(), right.z(),
                      up.cross(right).z());
    btQuaternion model;
    basis.getRotation(model);
    btQuaternion q = btQuaternion(up, w.m_steering) * btQuaternion(right, -w.m_rotation) * model;
    q.normalize();
    btVector3 at = w.m_worldTransform.getOrigin();
    float out[7] = {float(at.x()), float(at.y()), float(at.z()), float(q.x()),
                    float(q.y()),  float(q.z()),  float(q.w())};
    return out[component];
}

float alder_jolt_vehicle_engine_rpm(PhysicsWorld*, const PhysicsVehicle* vehicle) { return vehicle ? vehicle->rpm : 0; }

float alder_jolt_vehicle_wheel_angular_velocity(PhysicsWorld*, const PhysicsVehicle* vehicle, uint32_t wheel) {
    return vehicle && wheel < 4 ? vehicle->spin[wheel] : 0;
}

}  // extern "C"

namespace alder::jolt {

int32_t vehicle_gear(const PhysicsVehicle* vehicle) { return vehicle ? vehicle->gear : 0; }

}  // namespace alder::jolt
