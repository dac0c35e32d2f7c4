/* The physics bridge: a flat C interface of plain functions over plain records.
 *
 * Every function tolerates null handles; creators return null or 0 on failure and only the world
 * step returns a status code. A body is addressed by its identifier + 1 (0 = none); worlds,
 * shapes, constraints, characters and vehicles by opaque pointers. Vectors are three floats,
 * quaternions four (x, y, z, w), transforms seven (position, then rotation). A body position is
 * the position of its shape's origin. */
#ifndef ALDER_ALDER_JOLT_H
#define ALDER_ALDER_JOLT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define ALDER_JOLT_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ALDER_JOLT_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

typedef struct PhysicsWorld PhysicsWorld;
typedef struct PhysicsShape PhysicsShape;
typedef struct PhysicsConstraint PhysicsConstraint;
typedef struct PhysicsCharacter PhysicsCharacter;
typedef struct PhysicsVehicle PhysicsVehicle;

/* ---- global initialisation ---- */

int32_t alder_jolt_init(void);
void alder_jolt_shutdown(void);
const char* alder_jolt_version(void);

/* ---- worlds ---- */

/* 0 in a field selects its default, except gravity, which has none (all zero: no gravity); a
 * gravity that is not finite refuses the world (null). */
typedef struct PhysicsWorldDesc {
    uint32_t max_bodies;              /* 0: 65,536 */
    uint32_t max_body_pairs;          /* 0: 65,536 */
    uint32_t max_contact_constraints; /* 0: 10,240 */
    uint32_t num_threads;             /* 0: max(1, hardware threads - 1) */
    float gravity[3];
    uint32_t temp_allocator_size; /* 0: 10 MiB */
} PhysicsWorldDesc;

/* kind: 0 added, 1 persisted, 2 removed (points, normal, depth and materials are 0). */
typedef struct ContactEvent {
    uint32_t kind;
    uint32_t padding;
    uint64_t body1;
    uint64_t body2;
    float point1[3];
    float point2[3];
    float normal[3];
    float depth;
    float friction;
    float restitution;
} ContactEvent;

PhysicsWorld* alder_jolt_world_create(const PhysicsWorldDesc* desc);
void alder_jolt_world_destroy(PhysicsWorld* world);
/* A gravity that is not finite is ignored. */
void alder_jolt_world_set_gravity(PhysicsWorld* world, const float gravity[3]);
void alder_jolt_world_get_gravity(const PhysicsWorld* world, float gravity_out[3]);
void alder_jolt_world_optimize_broad_phase(PhysicsWorld* world);
/* 0 done, 2 null world, 3 a body-pair or contact limit was exceeded (the world stays usable).
 * A dt that is not above 0 (or not finite) simulates nothing and keeps the forces added so far
 * for the next step that does. */
int32_t alder_jolt_world_step(PhysicsWorld* world, float dt, int32_t collision_steps);
void alder_jolt_world_set_layer_pair(PhysicsWorld* world, uint32_t layer_a, uint32_t layer_b, uint8_t enable);
uint8_t alder_jolt_world_layer_pair_collides(const PhysicsWorld* world, uint32_t layer_a, uint32_t layer_b);
uint32_t alder_jolt_world_body_count(const PhysicsWorld* world);
uint32_t alder_jolt_world_active_body_count(const PhysicsWorld* world);

uint32_t alder_jolt_contact_count(PhysicsWorld* world);
uint32_t alder_jolt_contact_drain(PhysicsWorld* world, ContactEvent* out, uint32_t max);
void alder_jolt_contact_clear(PhysicsWorld* world);

/* ---- shapes (reference counted; each constructor's result owns one reference) ---- */

PhysicsShape* alder_jolt_shape_box(const float half_extents[3], float convex_radius);
PhysicsShape* alder_jolt_shape_sphere(float radius);
PhysicsShape* alder_jolt_shape_capsule(float half_height, float radius);
PhysicsShape* alder_jolt_shape_cylinder(float half_height, float radius, float convex_radius);
PhysicsShape* alder_jolt_shape_convex_hull(const float* points, uint32_t point_count, float convex_radius);
PhysicsShape* alder_jolt_shape_mesh(const float* vertices, uint32_t vertex_count, const uint32_t* indices,
                                    uint32_t triangle_count);
/* sample_count (samples per side) is at most 4,096; above that the result is null and one line
 * goes to standard error. */
PhysicsShape* alder_jolt_shape_height_field(const float* samples, uint32_t sample_count, const float offset[3],
                                            const float scale[3], uint32_t block_size);
/* placements: 7 floats a child (position, rotation). */
PhysicsShape* alder_jolt_shape_static_compound(PhysicsShape* const* shapes, const float* placements, uint32_t count);
PhysicsShape* alder_jolt_shape_scaled(PhysicsShape* shape, const float scale[3]);
PhysicsShape* alder_jolt_shape_offset_center_of_mass(PhysicsShape* shape, const float offset[3]);
void alder_jolt_shape_add_ref(PhysicsShape* shape);
void alder_jolt_shape_release(PhysicsShape* shape);
void alder_jolt_shape_local_bounds(const PhysicsShape* shape, float min_out[3], float max_out[3]);
float alder_jolt_shape_volume(const PhysicsShape* shape);

/* ---- queries ---- */

typedef struct RayHit {
    uint64_t body;
    float position[3];
    float normal[3];
    float fraction;
    uint32_t sub_shape_id;
} RayHit;

uint8_t alder_jolt_ray_cast(PhysicsWorld* world, const float origin[3], const float direction[3], float max_distance,
                            uint32_t layer_mask, RayHit* hit);
uint32_t alder_jolt_ray_cast_all(PhysicsWorld* world, const float origin[3], const float direction[3],
                                 float max_distance, uint32_t layer_mask, RayHit* hits, uint32_t capacity);
/* The hit position is relative to the start position, not in world space. */
uint8_t alder_jolt_shape_cast(PhysicsWorld* world, const PhysicsShape* shape, const float start[7],
                              const float sweep[3], uint32_t layer_mask, RayHit* hit);
uint32_t alder_jolt_overlap_sphere(PhysicsWorld* world, const float centre[3], float radius, uint32_t layer_mask,
                                   uint64_t* bodies, uint32_t capacity);
uint32_t alder_jolt_overlap_box(PhysicsWorld* world, const float transform[7], const float half_extents[3],
                                uint32_t layer_mask, uint64_t* bodies, uint32_t capacity);
uint32_t alder_jolt_overlap_point(PhysicsWorld* world, const float point[3], uint32_t layer_mask, uint64_t* bodies,
                                  uint32_t capacity);

/* ---- constraints ---- */

typedef struct ConstraintDesc {
    uint64_t body1;
    uint64_t body2; /* 0: body 1 is attached to the world */
    float point1[3];
    float point2[3];
    uint8_t world_space;
    uint8_t padding[7];
} ConstraintDesc;

PhysicsConstraint* alder_jolt_constraint_fixed(PhysicsWorld* world, const ConstraintDesc* desc);
PhysicsConstraint* alder_jolt_constraint_point(PhysicsWorld* world, const ConstraintDesc* desc);
PhysicsConstraint* alder_jolt_constraint_hinge(PhysicsWorld* world, const ConstraintDesc* desc, const float axis[3],
                                               float min_angle, float max_angle);
PhysicsConstraint* alder_jolt_constraint_slider(PhysicsWorld* world, const ConstraintDesc* desc, const float axis[3],
                                                float min_limit, float max_limit);
PhysicsConstraint* alder_jolt_constraint_distance(PhysicsWorld* world, const ConstraintDesc* desc, float min_distance,
                                                  float max_distance);
/* Limits are three (min, max) pairs; min >= max fixes the axis; null leaves the axes free. */
PhysicsConstraint* alder_jolt_constraint_six_dof(PhysicsWorld* world, const ConstraintDesc* desc,
                                                 const float* translation_limits, const float* rotation_limits);
PhysicsConstraint* alder_jolt_constraint_swing_twist(PhysicsWorld* world, const ConstraintDesc* desc,
                                                     const float twist_axis[3], const float plane_axis[3],
                                                     float normal_half_cone_angle, float plane_half_cone_angle,
                                                     float twist_min_angle, float twist_max_angle);
/* Destroying a handle a second time, or with another world, does nothing. Constraint handles go
 * with their world. */
void alder_jolt_constraint_destroy(PhysicsWorld* world, PhysicsConstraint* constraint);
void alder_jolt_constraint_set_enabled(PhysicsWorld* world, PhysicsConstraint* constraint, uint8_t enabled);
/* count is at most 1,024 parts; above that nothing is done and one line goes to standard error. */
void alder_jolt_collision_groups(PhysicsWorld* world, const uint64_t* bodies, const int32_t* parents, uint32_t count,
                                 uint32_t group_id);

/* ---- character controller ---- */

typedef struct CharacterDesc {
    float up[3];
    float max_slope_angle;
    float character_padding;
    float penetration_recovery_speed;
    float predictive_contact_distance;
    float max_strength;
    float mass;
    uint16_t object_layer;
    uint8_t padding[2];
} CharacterDesc;

PhysicsCharacter* alder_jolt_character_create(PhysicsWorld* world, PhysicsShape* shape, const CharacterDesc* desc,
                                              const float position[3], const float rotation[4]);
void alder_jolt_character_destroy(PhysicsWorld* world, PhysicsCharacter* character);
void alder_jolt_character_update(PhysicsWorld* world, PhysicsCharacter* character, float dt, const float gravity[3]);
void alder_jolt_character_set_shape(PhysicsWorld* world, PhysicsCharacter* character, PhysicsShape* shape);
void alder_jolt_character_get_position(PhysicsWorld* world, const PhysicsCharacter* character, float out[3]);
void alder_jolt_character_set_position(PhysicsWorld* world, PhysicsCharacter* character, const float position[3]);
void alder_jolt_character_get_rotation(PhysicsWorld* world, const PhysicsCharacter* character, float out[4]);
void alder_jolt_character_set_rotation(PhysicsWorld* world, PhysicsCharacter* character, const float rotation[4]);
void alder_jolt_character_get_linear_velocity(PhysicsWorld* world, const PhysicsCharacter* character, float out[3]);
void alder_jolt_character_set_linear_velocity(PhysicsWorld* world, PhysicsCharacter* character,
                                              const float velocity[3]);
/* 0 on ground, 1 on steep ground, 2 not supported, 3 in air. */
uint32_t alder_jolt_character_ground_state(PhysicsWorld* world, const PhysicsCharacter* character);
void alder_jolt_character_ground_normal(PhysicsWorld* world, const PhysicsCharacter* character, float out[3]);
void alder_jolt_character_ground_position(PhysicsWorld* world, const PhysicsCharacter* character, float out[3]);
uint64_t alder_jolt_character_ground_body(PhysicsWorld* world, const PhysicsCharacter* character);

/* ---- wheeled vehicle ---- */

typedef struct VehicleDesc {
    float up[3];
    float forward[3];
    float wheel_positions[12]; /* wheels 0, 1 front (steered); 2 left and 3 right rear (driven) */
    float wheel_radius;
    float wheel_width;
    float suspension_min_length;
    float suspension_max_length;
    float max_steer_angle;
    float max_brake_torque;
    float max_hand_brake_torque;
    float engine_max_torque;
    float max_pitch_roll_angle;
    uint16_t chassis_object_layer;
    uint8_t padding[2];
} VehicleDesc;

PhysicsVehicle* alder_jolt_vehicle_create(PhysicsWorld* world, PhysicsShape* chassis_shape, const VehicleDesc* desc,
                                          const float position[3], const float rotation[4]);
void alder_jolt_vehicle_destroy(PhysicsWorld* world, PhysicsVehicle* vehicle);
uint64_t alder_jolt_vehicle_body(PhysicsWorld* world, const PhysicsVehicle* vehicle);
void alder_jolt_vehicle_set_input(PhysicsWorld* world, PhysicsVehicle* vehicle, float forward, float right, float brake,
                                  float hand_brake);
/* component 0-2 translation, 3-6 rotation (x, y, z, w); anything else 0. */
float alder_jolt_vehicle_wheel_transform(PhysicsWorld* world, const PhysicsVehicle* vehicle, uint32_t wheel,
                                         uint32_t component);
float alder_jolt_vehicle_engine_rpm(PhysicsWorld* world, const PhysicsVehicle* vehicle);
float alder_jolt_vehicle_wheel_angular_velocity(PhysicsWorld* world, const PhysicsVehicle* vehicle, uint32_t wheel);

/* ---- soft bodies ---- */

/* vertices: 4 floats each (x, y, z local, inverse mass; 0 pins); faces: 3 indices each. */
uint64_t alder_jolt_soft_body_create(PhysicsWorld* world, const float* vertices, uint32_t vertex_count,
                                     const uint32_t* faces, uint32_t face_count, const float position[3],
                                     const float rotation[4], uint16_t object_layer, float compliance,
                                     float gravity_factor, float linear_damping, float pressure);
uint32_t alder_jolt_soft_body_vertex_count(PhysicsWorld* world, uint64_t body);
void alder_jolt_soft_body_get_vertex_position(PhysicsWorld* world, uint64_t body, uint32_t index, float out[3]);
void alder_jolt_soft_body_set_vertex_position(PhysicsWorld* world, uint64_t body, uint32_t index,
                                              const float position[3]);
void alder_jolt_soft_body_set_vertex_inverse_mass(PhysicsWorld* world, uint64_t body, uint32_t index,
                                                  float inverse_mass);

/* ---- bodies ---- */

/* motion_type: 0 static, 1 kinematic, 2 (or anything else) dynamic. No field has a default. */
typedef struct PhysicsBodyDesc {
    uint32_t motion_type;
    float position[3];
    float rotation[4];
    float linear_velocity[3];
    float angular_velocity[3];
    float gravity_factor;
    float linear_damping;
    float angular_damping;
    float friction;
    float restitution;
    float mass;       /* above 0 overrides the shape's mass */
    float inertia[3]; /* diagonal; used with a mass above 0 and a non-zero length */
    uint16_t object_layer;
    uint8_t padding0[2];
    uint8_t sensor;
    uint8_t allow_sleeping;
    uint8_t continuous;
    uint8_t activate;
    uint8_t padding1[4];
    uint64_t user_data;
} PhysicsBodyDesc;

/* Activation mode: 0 activates the body, anything else leaves its state alone. */
uint64_t alder_jolt_body_create(PhysicsWorld* world, PhysicsShape* shape, const PhysicsBodyDesc* desc);
void alder_jolt_body_destroy(PhysicsWorld* world, uint64_t body);
void alder_jolt_body_activate(PhysicsWorld* world, uint64_t body);
void alder_jolt_body_deactivate(PhysicsWorld* world, uint64_t body);
uint8_t alder_jolt_body_is_active(PhysicsWorld* world, uint64_t body);
uint8_t alder_jolt_body_is_added(PhysicsWorld* world, uint64_t body);

void alder_jolt_body_get_transform(PhysicsWorld* world, uint64_t body, float out[7]);
void alder_jolt_body_set_transform(PhysicsWorld* world, uint64_t body, const float transform[7], int32_t activation);
void alder_jolt_body_get_position(PhysicsWorld* world, uint64_t body, float out[3]);
void alder_jolt_body_get_rotation(PhysicsWorld* world, uint64_t body, float out[4]);
void alder_jolt_body_set_position(PhysicsWorld* world, uint64_t body, const float position[3], int32_t activation);
void alder_jolt_body_set_rotation(PhysicsWorld* world, uint64_t body, const float rotation[4], int32_t activation);
void alder_jolt_body_move_kinematic(PhysicsWorld* world, uint64_t body, const float target[7], float dt);
uint32_t alder_jolt_body_get_transforms(PhysicsWorld* world, const uint64_t* bodies, uint32_t count,
                                        float* transforms_out);

void alder_jolt_body_get_linear_velocity(PhysicsWorld* world, uint64_t body, float out[3]);
void alder_jolt_body_get_angular_velocity(PhysicsWorld* world, uint64_t body, float out[3]);
void alder_jolt_body_set_linear_velocity(PhysicsWorld* world, uint64_t body, const float velocity[3]);
void alder_jolt_body_set_angular_velocity(PhysicsWorld* world, uint64_t body, const float velocity[3]);
void alder_jolt_body_get_point_velocity(PhysicsWorld* world, uint64_t body, const float point[3], float out[3]);
void alder_jolt_body_add_force(PhysicsWorld* world, uint64_t body, const float force[3]);
void alder_jolt_body_add_torque(PhysicsWorld* world, uint64_t body, const float torque[3]);
void alder_jolt_body_add_impulse(PhysicsWorld* world, uint64_t body, const float impulse[3]);
void alder_jolt_body_add_angular_impulse(PhysicsWorld* world, uint64_t body, const float impulse[3]);
void alder_jolt_body_add_force_at_point(PhysicsWorld* world, uint64_t body, const float force[3], const float point[3]);
void alder_jolt_body_add_impulse_at_point(PhysicsWorld* world, uint64_t body, const float impulse[3],
                                          const float point[3]);

void alder_jolt_body_set_friction(PhysicsWorld* world, uint64_t body, float friction);
float alder_jolt_body_get_friction(PhysicsWorld* world, uint64_t body);
void alder_jolt_body_set_restitution(PhysicsWorld* world, uint64_t body, float restitution);
float alder_jolt_body_get_restitution(PhysicsWorld* world, uint64_t body);
void alder_jolt_body_set_linear_damping(PhysicsWorld* world, uint64_t body, float damping);
void alder_jolt_body_set_angular_damping(PhysicsWorld* world, uint64_t body, float damping);
void alder_jolt_body_set_gravity_factor(PhysicsWorld* world, uint64_t body, float factor);
void alder_jolt_body_set_motion_quality(PhysicsWorld* world, uint64_t body, uint8_t continuous);
void alder_jolt_body_set_motion_type(PhysicsWorld* world, uint64_t body, int32_t motion_type, int32_t activation);
void alder_jolt_body_set_object_layer(PhysicsWorld* world, uint64_t body, uint16_t layer);
uint16_t alder_jolt_body_get_object_layer(PhysicsWorld* world, uint64_t body);
void alder_jolt_body_set_sensor(PhysicsWorld* world, uint64_t body, uint8_t sensor);
void alder_jolt_body_set_allow_sleeping(PhysicsWorld* world, uint64_t body, uint8_t allow);
void alder_jolt_body_set_shape(PhysicsWorld* world, uint64_t body, PhysicsShape* shape, uint8_t update_mass_properties,
                               int32_t activation);
/* Axes are the principal axes of the body's inertia; a locked axis stays locked. */
void alder_jolt_body_lock_rotation_axes(PhysicsWorld* world, uint64_t body, uint8_t x, uint8_t y, uint8_t z);
void alder_jolt_body_zero_linear_velocity_axes(PhysicsWorld* world, uint64_t body, uint8_t x, uint8_t y, uint8_t z);
float alder_jolt_body_get_mass(PhysicsWorld* world, uint64_t body);
void alder_jolt_body_set_user_data(PhysicsWorld* world, uint64_t body, uint64_t user_data);
uint64_t alder_jolt_body_get_user_data(PhysicsWorld* world, uint64_t body);

/* The records' layouts are a fixed contract with callers. */
ALDER_JOLT_STATIC_ASSERT(sizeof(PhysicsWorldDesc) == 32, "PhysicsWorldDesc is 32 bytes");
ALDER_JOLT_STATIC_ASSERT(sizeof(ContactEvent) == 72, "ContactEvent is 72 bytes");
ALDER_JOLT_STATIC_ASSERT(offsetof(ContactEvent, body1) == 8, "ContactEvent.body1 at 8");
ALDER_JOLT_STATIC_ASSERT(offsetof(ContactEvent, normal) == 48, "ContactEvent.normal at 48");
ALDER_JOLT_STATIC_ASSERT(offsetof(ContactEvent, restitution) == 68, "ContactEvent layout");
ALDER_JOLT_STATIC_ASSERT(sizeof(RayHit) == 40, "RayHit is 40 bytes");
ALDER_JOLT_STATIC_ASSERT(offsetof(RayHit, fraction) == 32, "RayHit.fraction at 32");
ALDER_JOLT_STATIC_ASSERT(sizeof(ConstraintDesc) == 48, "ConstraintDesc is 48 bytes");
ALDER_JOLT_STATIC_ASSERT(offsetof(ConstraintDesc, world_space) == 40, "ConstraintDesc layout");
ALDER_JOLT_STATIC_ASSERT(sizeof(CharacterDesc) == 40, "CharacterDesc is 40 bytes");
ALDER_JOLT_STATIC_ASSERT(offsetof(CharacterDesc, object_layer) == 36, "CharacterDesc layout");
ALDER_JOLT_STATIC_ASSERT(sizeof(VehicleDesc) == 112, "VehicleDesc is 112 bytes");
ALDER_JOLT_STATIC_ASSERT(offsetof(VehicleDesc, wheel_radius) == 72, "VehicleDesc layout");
ALDER_JOLT_STATIC_ASSERT(offsetof(VehicleDesc, chassis_object_layer) == 108, "VehicleDesc layout");
ALDER_JOLT_STATIC_ASSERT(sizeof(PhysicsBodyDesc) == 112, "PhysicsBodyDesc is 112 bytes");
ALDER_JOLT_STATIC_ASSERT(offsetof(PhysicsBodyDesc, inertia) == 80, "PhysicsBodyDesc layout");
ALDER_JOLT_STATIC_ASSERT(offsetof(PhysicsBodyDesc, object_layer) == 92, "PhysicsBodyDesc layout");
ALDER_JOLT_STATIC_ASSERT(offsetof(PhysicsBodyDesc, sensor) == 96, "PhysicsBodyDesc layout");
ALDER_JOLT_STATIC_ASSERT(offsetof(PhysicsBodyDesc, user_data) == 104, "PhysicsBodyDesc layout");

#ifdef __cplusplus
}
#endif

#endif
