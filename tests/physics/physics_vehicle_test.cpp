// The wheeled vehicle: suspension, drivetrain, steering and brakes, and bad input.
#include "fixture.hpp"
#include "vehicle_inspect.hpp"

namespace {

using namespace physics_test;

// Builds a four-wheeled car on a box chassis, feeds it input frame by frame and checks the
// resulting motion through the vehicle and body calls. A shared descriptor and the fixture's
// helpers create the car and road, hold the input while stepping, and read wheel transforms. The
// tests cover rest height, throttle and gears, steering, the hand brake, bad arguments, a chassis
// destroyed early and a full world. Cars are listed in the fixture and destroyed before the base
// teardown, so a test that destroys one itself must also clear the list.
constexpr float half_height = 0.3f, wheel_radius = 0.35f;

VehicleDesc car_desc(uint16_t layer = 1) {
    VehicleDesc d{};
    d.up[1] = 1;
    d.forward[2] = 1;
    // One x, y, z triple per wheel: 0 and 1 are the front pair at z = 1.4, 2 and 3 the rear pair
    // at z = -1.4. The steering and hand brake tests rely on this order.
    const float wheels[12] = {0.9f, -0.3f, 1.4f, -0.9f, -0.3f, 1.4f, 0.9f, -0.3f, -1.4f, -0.9f, -0.3f, -1.4f};
    std::copy(wheels, wheels + 12, d.wheel_positions);
    d.wheel_radius = wheel_radius;
    d.wheel_width = 0.2f;
    d.suspension_min_length = 0.3f;
    d.suspension_max_length = 0.5f;
    d.max_steer_angle = 0.5f;
    d.max_brake_torque = 1500;
    d.max_hand_brake_torque = 4000;
    d.engine_max_torque = 500;
    d.max_pitch_roll_angle = 3.14159265f;
    d.chassis_object_layer = layer;
    return d;
}

class VehicleTest : public WorldTest {
public:
    void TearDown() override {
        // Destroying a car needs the world as an argument, so this runs before the base teardown.
        for (PhysicsVehicle* v : vehicles) alder_jolt_vehicle_destroy(world, v);
        WorldTest::TearDown();
    }
    PhysicsVehicle* car(float y = 1.5f) {
        VehicleDesc d = car_desc();
        const float p[3] = {0, y, 0}, q[4] = {0, 0, 0, 1};
        PhysicsVehicle* v = alder_jolt_vehicle_create(world, box(0.9f, half_height, 2), &d, p, q);
        EXPECT_NE(v, nullptr);
        // A failed creation is reported above but not stored, so the list holds only real cars.
        if (v) vehicles.push_back(v);
        return v;
    }
    // Reads the transform one component at a time: 0 to 2 are the position, 3 to 6 the rotation
    // quaternion.
    std::array<float, 7> wheel(PhysicsVehicle* v, uint32_t i) {
        std::array<float, 7> t{};
        for (uint32_t c = 0; c < 7; ++c) t[c] = alder_jolt_vehicle_wheel_transform(world, v, i, c);
        return t;
    }
    // Sets the same input again before each step, so it is held for the whole run of frames.
    void drive(PhysicsVehicle* v, float forward, float right, float brake, float hand, int frames) {
        for (int i = 0; i < frames; ++i) {
            alder_jolt_vehicle_set_input(world, v, forward, right, brake, hand);
            step();
        }
    }
    // Ground wide enough to drive on for some seconds.
    uint64_t road(uint16_t layer = 1) {
        // The box is 1 m in half-height and centred at y = -1, which puts the road surface at y =
        // 0.
        PhysicsBodyDesc d = body_desc(0, 0, -1, 0);
        d.friction = 0.8f;
        d.object_layer = layer;
        return add(box(500, 1, 500), d);
    }
    std::vector<PhysicsVehicle*> vehicles;
};

TEST_F(VehicleTest, RestsOnSuspensionOverLayerOneAndOnItsChassisOverLayerZero) {
    struct Case {
        uint16_t ground_layer;
        float low, high;  // chassis centre height at rest
    };
    // With ground on layer 1 the bounds come to 0.65 and 1.2, so the chassis underside stays at
    // least 0.35 above the road. On layer 0 they are 0.28 and 0.36, close to the chassis
    // half-height of 0.3, so the box itself lies on the ground.
    for (Case k : {Case{1, half_height + 0.05f + 0.3f, 0.3f + 0.5f + wheel_radius + 0.05f},
                   Case{0, half_height - 0.02f, half_height + 0.06f}}) {
        SCOPED_TRACE(k.ground_layer);
        uint64_t ground = road(k.ground_layer);
        PhysicsVehicle* v = car();
        uint64_t body = alder_jolt_vehicle_body(world, v);
        step(240);
        Vec p = position(body), vel = velocity(body);
        EXPECT_GT(p.y, k.low);
        EXPECT_LT(p.y, k.high);
        EXPECT_LT(std::fabs(vel.y), 0.05f);
        EXPECT_LT(std::fabs(p.x) + std::fabs(p.z), 0.05f);  // did not roll away
        EXPECT_FLOAT_EQ(alder_jolt_body_get_mass(world, body), 1500);
        for (uint32_t i = 0; i < 4; ++i) {
            std::array<float, 7> t = wheel(v, i);
            // Squared length of the wheel's quaternion, which is 1 for a proper rotation.
            float len = t[3] * t[3] + t[4] * t[4] + t[5] * t[5] + t[6] * t[6];
            EXPECT_NEAR(len, 1, 1e-4f);
        }
        alder_jolt_vehicle_destroy(world, v);
        // The car is already gone; left in the list it would be destroyed a second time in
        // TearDown.
        vehicles.clear();
        EXPECT_EQ(alder_jolt_body_is_added(world, body), 0);  // the chassis goes with the car
        alder_jolt_body_destroy(world, ground);
    }
}

TEST_F(VehicleTest, ThrottleWakesAndDrivesForwardThroughTheGears) {
    road();
    PhysicsVehicle* v = car(1.1f);
    uint64_t body = alder_jolt_vehicle_body(world, v);
    step(120);
    // The car has settled by now and is put to sleep by hand, so the next two inputs show which of
    // them wakes it, before any step runs.
    alder_jolt_body_deactivate(world, body);
    alder_jolt_vehicle_set_input(world, v, 0, 0, 0, 0);
    EXPECT_EQ(alder_jolt_body_is_active(world, body), 0);  // no input leaves it asleep
    alder_jolt_vehicle_set_input(world, v, 1, 0, 0, 0);
    EXPECT_EQ(alder_jolt_body_is_active(world, body), 1);
    drive(v, 1, 0, 0, 0, 30);
    // The gear early in the run, kept to compare with the gear after 270 more frames. Only the
    // rise is checked, not a fixed gear number.
    int32_t early_gear = alder::jolt::vehicle_gear(v);
    EXPECT_GT(alder_jolt_vehicle_engine_rpm(world, v), 1000);
    drive(v, 1, 0, 0, 0, 270);
    Vec p = position(body);
    EXPECT_GT(p.z, 20);               // forward is +z
    EXPECT_LT(std::fabs(p.x), 0.5f);  // straight
    EXPECT_GT(p.y, 0.5f);             // on its wheels, upright
    EXPECT_GT(velocity(body).z, 10);
    EXPECT_GT(alder::jolt::vehicle_gear(v), early_gear);
    EXPECT_GT(alder_jolt_vehicle_engine_rpm(world, v), 0);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_GT(alder_jolt_vehicle_wheel_angular_velocity(world, v, i), 10);
}

TEST_F(VehicleTest, SteeringTurnsOnlyTheFrontWheelsAndTheCarToTheRight) {
    road();
    PhysicsVehicle* v = car(1.1f);
    step(60);
    std::array<std::array<float, 7>, 4> before{};
    for (uint32_t i = 0; i < 4; ++i) before[i] = wheel(v, i);
    // Full right steering without throttle: the car hardly moves in two frames, so the change in
    // each wheel's rotation is the steering angle.
    drive(v, 0, 1, 0, 0, 2);
    for (uint32_t i = 0; i < 4; ++i) {
        std::array<float, 7> after = wheel(v, i);
        float dot = 0;
        for (int c = 3; c < 7; ++c) dot += before[i][c] * after[c];
        // A quaternion and its negative are the same rotation, hence the absolute value; min keeps
        // rounding from pushing the dot product above 1, where acos gives NaN. A turn of 0.5 rad
        // has a dot product of cos(0.25), about 0.969, and comes back as 0.5.
        float angle = 2 * std::acos(std::min(1.0f, std::fabs(dot)));
        if (i < 2)
            EXPECT_NEAR(angle, 0.5f, 0.05f) << "wheel " << i;
        else
            EXPECT_LT(angle, 0.01f) << "wheel " << i;
    }
    drive(v, 0.5f, 1, 0, 0, 180);
    EXPECT_LT(position(alder_jolt_vehicle_body(world, v)).x, -2);  // right of +z is -x
}

TEST_F(VehicleTest, HandBrakeLocksOnlyTheRearWheels) {
    road();
    PhysicsVehicle* v = car(1.1f);
    uint64_t body = alder_jolt_vehicle_body(world, v);
    drive(v, 1, 0, 0, 0, 120);
    float fast = velocity(body).z;
    drive(v, 0, 0, 0, 1, 10);
    // A locked wheel reads exactly 0, while the front wheels checked below must keep rolling.
    EXPECT_EQ(alder_jolt_vehicle_wheel_angular_velocity(world, v, 2), 0);
    EXPECT_EQ(alder_jolt_vehicle_wheel_angular_velocity(world, v, 3), 0);
    EXPECT_GT(alder_jolt_vehicle_wheel_angular_velocity(world, v, 0), 1);
    EXPECT_GT(alder_jolt_vehicle_wheel_angular_velocity(world, v, 1), 1);
    drive(v, 0, 0, 0, 1, 50);
    EXPECT_LT(velocity(body).z, fast - 2);
}

TEST_F(VehicleTest, BadInputGivesNullOrZero) {
    VehicleDesc d = car_desc();
    const float p[3] = {0, 2, 0}, q[4] = {0, 0, 0, 1};
    PhysicsShape* s = box(0.9f, 0.3f, 2);
    EXPECT_EQ(alder_jolt_vehicle_create(nullptr, s, &d, p, q), nullptr);
    EXPECT_EQ(alder_jolt_vehicle_create(world, nullptr, &d, p, q), nullptr);
    EXPECT_EQ(alder_jolt_vehicle_create(world, s, nullptr, p, q), nullptr);
    VehicleDesc no_wheels = d;
    no_wheels.wheel_radius = 0;
    EXPECT_EQ(alder_jolt_vehicle_create(world, s, &no_wheels, p, q), nullptr);
    VehicleDesc bad = d;
    // Index 4 is the y of the second wheel, so one bad number among twelve is enough for a
    // refusal.
    bad.wheel_positions[4] = NAN;
    EXPECT_EQ(alder_jolt_vehicle_create(world, s, &bad, p, q), nullptr);
    EXPECT_EQ(alder_jolt_world_body_count(world), 0u);  // nothing left behind

    // A null vehicle reads as zero everywhere, and the two calls without a result just have to
    // return.
    EXPECT_EQ(alder_jolt_vehicle_body(world, nullptr), 0u);
    EXPECT_EQ(alder_jolt_vehicle_engine_rpm(world, nullptr), 0);
    EXPECT_EQ(alder_jolt_vehicle_wheel_angular_velocity(world, nullptr, 0), 0);
    EXPECT_EQ(alder_jolt_vehicle_wheel_transform(world, nullptr, 0, 0), 0);
    alder_jolt_vehicle_set_input(world, nullptr, 1, 0, 0, 0);
    alder_jolt_vehicle_destroy(world, nullptr);

    // Created high up with no ground in the world, so only gravity moves the car during the steps
    // below.
    PhysicsVehicle* v = car(5);
    // Wheels run from 0 to 3 and components from 0 to 6, so 4 and 7 are the first values out of
    // range.
    EXPECT_EQ(alder_jolt_vehicle_wheel_transform(world, v, 4, 0), 0);
    EXPECT_EQ(alder_jolt_vehicle_wheel_transform(world, v, 0, 7), 0);
    EXPECT_EQ(alder_jolt_vehicle_wheel_transform(nullptr, v, 0, 1), 0);
    EXPECT_EQ(alder_jolt_vehicle_wheel_angular_velocity(world, v, 4), 0);
    // With good arguments the height is not zero, so the zeros above do come from the bad ones.
    EXPECT_NE(alder_jolt_vehicle_wheel_transform(world, v, 0, 1), 0);
    alder_jolt_vehicle_set_input(world, v, NAN, NAN, NAN, NAN);  // wakes it, drives nothing
    step(10);
    Vec at = position(alder_jolt_vehicle_body(world, v));
    EXPECT_TRUE(std::isfinite(at.x) && std::isfinite(at.y) && std::isfinite(at.z));
    EXPECT_NEAR(at.x, 0, 1e-3f);
}

TEST_F(VehicleTest, ChassisDestroyedOnItsOwnLeavesAnInertCar) {
    road();
    PhysicsVehicle* v = car(1.1f);
    step(10);
    // Only the body goes; the vehicle object stays in the list, must still accept input and steps,
    // and is destroyed in TearDown.
    alder_jolt_body_destroy(world, alder_jolt_vehicle_body(world, v));
    alder_jolt_vehicle_set_input(world, v, 1, 0.5f, 0, 0);
    step(10);
    EXPECT_EQ(alder_jolt_vehicle_wheel_transform(world, v, 0, 1), 0);
    // The one body left is the road.
    EXPECT_EQ(alder_jolt_world_body_count(world), 1u);
}

TEST_F(VehicleTest, FullWorldRefusesTheCarAndKeepsNothing) {
    // Swaps the fixture's world for one with room for a single body. It is stored in the same
    // member because the helpers and TearDown work on that.
    alder_jolt_world_destroy(world);
    PhysicsWorldDesc wd{};
    wd.gravity[1] = -g;
    wd.max_bodies = 1;
    world = alder_jolt_world_create(&wd);
    ASSERT_NE(world, nullptr);
    // The floor takes the only slot, so there is none for the chassis.
    floor(0.8f, 1);
    VehicleDesc d = car_desc();
    const float p[3] = {0, 2, 0}, q[4] = {0, 0, 0, 1};
    EXPECT_EQ(alder_jolt_vehicle_create(world, box(0.9f, 0.3f, 2), &d, p, q), nullptr);
    EXPECT_EQ(alder_jolt_world_body_count(world), 1u);
}

}  // namespace
