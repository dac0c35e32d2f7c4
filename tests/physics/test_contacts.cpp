// Contact events: added, persisted and removed from manifold comparison, and the queue itself.
#include <thread>

#include "contact_queue.hpp"
#include "fixture.hpp"

namespace {

using namespace physics_test;
using ContactTest = WorldTest;

// A box is dropped onto the floor and then lifted away, so the pair should give one added event, a
// run of persisted ones and a single removed one.
TEST_F(ContactTest, TouchPersistAndSeparate) {
    uint64_t ground = floor(0.36f);
    // The box's half height is 0.5, so at y = 0.6 it starts 0.1 m above the floor's top at y = 0.
    // It lands after about 0.14 s, some 9 of the 30 steps, which leaves about 20 for the persisted
    // events counted below.
    PhysicsBodyDesc d = body_desc(2, 0, 0.6f, 0);
    d.friction = 1.0f;
    d.restitution = 0.2f;
    d.allow_sleeping = 0;
    uint64_t b = add(box(0.5f, 0.5f, 0.5f), d);
    std::vector<ContactEvent> all;
    for (int i = 0; i < 30; ++i) {
        step();
        for (const ContactEvent& e : drain()) all.push_back(e);
    }
    ASSERT_FALSE(all.empty());
    const ContactEvent& first = all.front();
    EXPECT_EQ(first.kind, 0u);
    EXPECT_EQ(first.body1, b);  // the dynamic body comes first
    EXPECT_EQ(first.body2, ground);
    EXPECT_NEAR(std::sqrt(first.normal[0] * first.normal[0] + first.normal[1] * first.normal[1] +
                          first.normal[2] * first.normal[2]),
                1.0f, 1e-4f);
    EXPECT_NEAR(first.normal[1], -1.0f, 1e-3f);   // moves the floor (body 2) away from the box
    EXPECT_NEAR(first.friction, 0.6f, 1e-5f);     // sqrt(1 × 0.36)
    EXPECT_NEAR(first.restitution, 0.2f, 1e-6f);  // the larger one
    EXPECT_NEAR(first.point1[1], 0.0f, 0.05f);
    size_t added = 0, persisted = 0;
    for (const ContactEvent& e : all) {
        added += e.kind == 0;
        persisted += e.kind == 1;
        EXPECT_NE(e.kind, 2u);
    }
    EXPECT_EQ(added, 1u);
    EXPECT_GE(persisted, 15u);

    // Moving the body far off in one go ends the contact without a bounce or slide, so the next
    // step has just the removal to report.
    const float high[3] = {0, 10, 0};
    alder_jolt_body_set_position(world, b, high, 0);
    step();
    std::vector<ContactEvent> after = drain();
    ASSERT_EQ(after.size(), 1u);
    const ContactEvent& gone = after[0];
    EXPECT_EQ(gone.kind, 2u);
    EXPECT_EQ(gone.body1, b);
    EXPECT_EQ(gone.body2, ground);
    // Walks 12 consecutive floats from point1 on: two points, the normal, depth, friction and
    // restitution. This relies on those fields staying adjacent in ContactEvent.
    const float* fields = gone.point1;
    for (int i = 0; i < 12; ++i) EXPECT_EQ(fields[i], 0.0f);  // points, normal, depth, materials
    EXPECT_EQ(gone.padding, 0u);
}

TEST_F(ContactTest, CountDrainAndClear) {
    floor();
    // Centres 2 m apart leave a 1 m gap between the boxes, so only box and floor pairs arise:
    // three a step.
    for (int i = 0; i < 3; ++i) add(box(0.5f, 0.5f, 0.5f), body_desc(2, 2.0f * float(i), 0.5f, 0));
    step(3);
    uint32_t n = alder_jolt_contact_count(world);
    ASSERT_GE(n, 6u);
    ContactEvent two[2];
    EXPECT_EQ(alder_jolt_contact_drain(world, two, 2), 2u);
    EXPECT_EQ(alder_jolt_contact_count(world), n - 2);
    EXPECT_EQ(alder_jolt_contact_drain(world, nullptr, 5), 0u);
    EXPECT_EQ(alder_jolt_contact_drain(world, two, 0), 0u);
    alder_jolt_contact_clear(world);
    EXPECT_EQ(alder_jolt_contact_count(world), 0u);
    // A marker value shows that draining an empty queue leaves the caller's buffer unwritten.
    two[0].kind = 77;
    EXPECT_EQ(alder_jolt_contact_drain(world, two, 2), 0u);
    EXPECT_EQ(two[0].kind, 77u);
}

ContactEvent numbered(uint64_t thread, uint64_t seq) {
    ContactEvent e{};
    e.body1 = thread;
    e.body2 = seq;
    return e;
}

TEST(ContactQueue, DrainWithASmallerMaxKeepsOrder) {
    alder::jolt::ContactQueue q;
    // Ten events through a buffer of three come out as 3, 3, 3 and 1; the following drain returns
    // 0 and ends the loop.
    for (uint64_t i = 0; i < 10; ++i) q.push(numbered(0, i));
    ContactEvent out[3];
    uint64_t next = 0;
    while (uint32_t n = q.drain(out, 3)) {
        EXPECT_LE(n, 3u);
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i].body2, next++);
    }
    EXPECT_EQ(next, 10u);
    EXPECT_EQ(q.count(), 0u);
}

TEST(ContactQueue, AppendsFromSeveralThreadsInterleaveAsWholeRecords) {
    alder::jolt::ContactQueue q;
    constexpr int threads = 6, per_thread = 5000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&q, t] {
            for (int i = 0; i < per_thread; ++i) {
                ContactEvent e = numbered(uint64_t(t), uint64_t(i));
                // Depth is computed from the other two fields, so a record mixed from two pushes
                // would fail the check at the end. The largest value, 29999, is exact in a float.
                e.depth = float(t * per_thread + i);
                q.push(e);
            }
        });
    // Draining while appends run sees whole records only.
    std::vector<ContactEvent> got;
    std::vector<ContactEvent> buf(256);
    // Runs until all 30000 records have arrived, so it ends only if no push is lost.
    while (got.size() < size_t(threads * per_thread)) {
        uint32_t n = q.drain(buf.data(), uint32_t(buf.size()));
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        if (n == 0) std::this_thread::yield();
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(q.count(), 0u);
    std::vector<uint64_t> next(threads, 0);
    for (const ContactEvent& e : got) {
        // Must stop the test on failure, since body1 indexes next on the following line.
        ASSERT_LT(e.body1, uint64_t(threads));
        EXPECT_EQ(e.body2, next[e.body1]++);  // each thread's own order is kept
        EXPECT_EQ(e.depth, float(e.body1 * per_thread + e.body2));
    }
}

}  // namespace
