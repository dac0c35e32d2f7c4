// Steps a small scene for 10 s at 60 Hz and writes body positions as CSV: a sphere dropped from
// 10 m beside the free-fall curve, a box sliding to rest, a character walking into a wall and a
// car pulling away. Usage: physics_demo [out.csv] (standard output without an argument).
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "alder/alder_jolt.h"

namespace {

constexpr float g = 9.81f, dt = 1.0f / 60.0f, radius = 0.5f, drop = 10.0f;

// Fills the settings shared by the bodies created directly; the rest stays zero. The rotation
// needs its last component set to 1, because an all-zero quaternion is not a rotation. The scene
// passes motion 0 for the ground and wall and 2 for the sphere and box.
PhysicsBodyDesc desc(uint32_t motion, float x, float y, float z, uint16_t layer) {
    PhysicsBodyDesc d{};
    d.motion_type = motion;
    d.position[0] = x;
    d.position[1] = y;
    d.position[2] = z;
    d.rotation[3] = 1;
    d.gravity_factor = 1;
    d.friction = 0.6f;
    d.allow_sleeping = 1;
    d.activate = 1;
    d.object_layer = layer;
    return d;
}

// The sphere's centre without air, resting once its bottom reaches the floor.
float free_fall(float t) { return std::fmax(radius, radius + drop - g * t * t / 2); }

}  // namespace

int main(int argc, char** argv) {
    FILE* out = argc > 1 ? std::fopen(argv[1], "w") : stdout;
    // Only a failed fopen gets here, so argv[1] exists for the message.
    if (!out) {
        std::fprintf(stderr, "physics_demo: cannot write %s\n", argv[1]);
        return 1;
    }
    alder_jolt_init();
    PhysicsWorldDesc wd{};
    wd.gravity[1] = -g;
    PhysicsWorld* w = alder_jolt_world_create(&wd);

    // Box sizes are half extents, so the ground is 2 m thick and the wall 0.4 m.
    const float ground_half[3] = {300, 1, 300}, wall_half[3] = {0.2f, 2, 4}, box_half[3] = {0.5f, 0.5f, 0.5f};
    PhysicsShape* ground = alder_jolt_shape_box(ground_half, 0.05f);
    PhysicsShape* wall = alder_jolt_shape_box(wall_half, 0.05f);
    PhysicsShape* box = alder_jolt_shape_box(box_half, 0.05f);
    PhysicsShape* ball = alder_jolt_shape_sphere(radius);
    PhysicsShape* capsule = alder_jolt_shape_capsule(0.5f, 0.3f);
    const float chassis_half[3] = {0.9f, 0.3f, 2};
    PhysicsShape* chassis = alder_jolt_shape_box(chassis_half, 0.05f);

    // With a half height of 1, a centre at y = -1 puts the top of the ground at y = 0, the floor
    // that free_fall assumes.
    PhysicsBodyDesc d = desc(0, 0, -1, 0, 1);
    alder_jolt_body_create(w, ground, &d);
    d = desc(0, -6, 2, 0, 1);
    alder_jolt_body_create(w, wall, &d);
    // The centre starts one radius above the drop height, at 10.5, so the bottom of the sphere
    // falls exactly 10 m.
    d = desc(2, 0, radius + drop, 0, 1);
    uint64_t sphere = alder_jolt_body_create(w, ball, &d);
    d = desc(2, 4, 0.5f, 0, 1);
    // Ideal sliding friction of 0.6 stops 5 m/s after 25 / (2 * 0.6 * 9.81), about 2.1 m, which
    // leaves the box short of the car at x = 8.
    d.linear_velocity[0] = 5;
    uint64_t slider = alder_jolt_body_create(w, box, &d);

    CharacterDesc cd{};
    cd.up[1] = 1;
    cd.max_slope_angle = 0.87f;
    cd.character_padding = 0.02f;
    cd.penetration_recovery_speed = 1;
    cd.predictive_contact_distance = 0.1f;
    cd.max_strength = 100;
    cd.mass = 70;
    cd.object_layer = 1;
    // The start height is the capsule's 0.5 + 0.3 plus the 0.02 padding, so the character begins
    // standing on the floor.
    const float start[3] = {-2, 0.82f, 0}, identity[4] = {0, 0, 0, 1}, gravity[3] = {0, -g, 0};
    PhysicsCharacter* walker = alder_jolt_character_create(w, capsule, &cd, start, identity);

    VehicleDesc vd{};
    vd.up[1] = 1;
    vd.forward[2] = 1;
    // Four x, y, z triples relative to the chassis. Forward is +z, so the pair at z = 1.4 is the
    // front.
    const float wheels[12] = {0.9f, -0.3f, 1.4f, -0.9f, -0.3f, 1.4f, 0.9f, -0.3f, -1.4f, -0.9f, -0.3f, -1.4f};
    for (int i = 0; i < 12; ++i) vd.wheel_positions[i] = wheels[i];
    vd.wheel_radius = 0.35f;
    vd.wheel_width = 0.2f;
    vd.suspension_min_length = 0.3f;
    vd.suspension_max_length = 0.5f;
    vd.max_steer_angle = 0.5f;
    vd.max_brake_torque = 1500;
    vd.max_hand_brake_torque = 4000;
    vd.engine_max_torque = 500;
    vd.max_pitch_roll_angle = 3.14159265f;
    vd.chassis_object_layer = 1;
    const float car_at[3] = {8, 1.1f, 0};
    PhysicsVehicle* car = alder_jolt_vehicle_create(w, chassis, &vd, car_at, identity);
    // The car's position is read through its body, with the same call as for the sphere and the
    // box.
    uint64_t car_body = alder_jolt_vehicle_body(w, car);

    std::fprintf(out, "t,sphere_y,free_fall_y,box_x,character_x,character_y,car_z\n");
    // Gives 601 rows, from t = 0 before any step to t = 10. The break after the last row avoids a
    // step whose result would not be written.
    for (int frame = 0; frame <= 600; ++frame) {
        float t = float(frame) * dt;
        float s[3], b[3], c[3], v[3];
        alder_jolt_body_get_position(w, sphere, s);
        alder_jolt_body_get_position(w, slider, b);
        alder_jolt_character_get_position(w, walker, c);
        alder_jolt_body_get_position(w, car_body, v);
        std::fprintf(out, "%.4f,%.5f,%.5f,%.5f,%.5f,%.5f,%.5f\n", t, s[1], free_fall(t), b[0], c[0], c[1], v[2]);
        if (frame == 600) break;
        float vel[3];
        // Reads the velocity back and replaces x alone, so the vertical part survives from frame
        // to frame.
        alder_jolt_character_get_linear_velocity(w, walker, vel);
        vel[0] = -1.5f;  // towards the wall at x = -5.8
        alder_jolt_character_set_linear_velocity(w, walker, vel);
        alder_jolt_character_update(w, walker, dt, gravity);
        // The car gets no input for the first second, then a constant 0.3.
        alder_jolt_vehicle_set_input(w, car, t > 1 ? 0.3f : 0.0f, 0, 0, 0);
        alder_jolt_world_step(w, dt, 1);
    }

    // The vehicle and character go first because their destroy calls still take the world. The
    // shapes are released once the world that used them is gone, and the library shuts down last.
    alder_jolt_vehicle_destroy(w, car);
    alder_jolt_character_destroy(w, walker);
    alder_jolt_world_destroy(w);
    for (PhysicsShape* shape : {ground, wall, box, ball, capsule, chassis}) alder_jolt_shape_release(shape);
    alder_jolt_shutdown();
    if (out != stdout) std::fclose(out);
    return 0;
}
