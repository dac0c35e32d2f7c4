// Render graph dumps: golden texts of the full frame graph, escaping, and the dump step's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "engine/renderer/graph/compiler.hpp"
#include "engine/renderer/graph/diagnostics.hpp"
#include "engine/renderer/graph/model.hpp"

namespace alder {
namespace {

namespace fs = std::filesystem;
using namespace tex_usage;

// Checks the JSON and dot texts of compiled render graphs and the step that writes them to disk.
// Whole texts of the frame graph are compared with golden files, while a small graph with an
// awkward pass name is searched for exact fragments. The dump step tests point
// ALDER_GRAPH_DUMP_DIR at a folder of their own and hand the same set of plan ids to repeated
// calls. That set is the memory between calls: a plan enters it after both files are written, and
// a plan found in it is skipped.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares with tests/renderer/golden/<name>; ALDER_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& name, const std::string& text) {
    const fs::path path = fs::path(ALDER_RENDERER_GOLDEN_DIR) / name;
    if (const char* update = std::getenv("ALDER_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the comparison below reads it back.
        std::ofstream(path, std::ios::binary) << text;
    }
    // A fatal assertion leaves this helper but not the calling test, which goes on to its next
    // golden file.
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(text, read_file(path)) << name;
}

// A compile error becomes a recorded failure and a null pointer, so callers assert the result
// before they dereference it.
std::shared_ptr<const CompiledGraph> compiled(GraphModel m) {
    GraphCompileResult r = graph_compile(std::move(m), true);
    if (const auto* e = std::get_if<GraphCompileError>(&r)) {
        ADD_FAILURE() << graph_compile_error_message(*e);
        return nullptr;
    }
    return std::get<0>(r);
}

std::shared_ptr<const CompiledGraph> full_graph() {
    FrameGraphKey k;
    // The golden texts depend on this choice of bits: adding or dropping one can change the passes
    // in the graph and so both files.
    for (const unsigned b : {1u, 2u, 4u, 5u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u})
        k.features |= uint64_t(1) << b;
    k.path_tracing_mode = 1;
    return compiled(graph_model_build(k, GraphFormat::Bgra8UnormSrgb));
}

TEST(GraphDump, FullGraphMatchesGoldenFiles) {
    auto g = full_graph();
    ASSERT_TRUE(g);
    expect_golden("full_graph.json", graph_dump_json(*g));
    expect_golden("full_graph.dot", graph_dump_dot(*g));
    auto empty = compiled(graph_model_build({}, GraphFormat::Bgra8UnormSrgb));
    ASSERT_TRUE(empty);
    expect_golden("empty_key_graph.dot", graph_dump_dot(*empty));
}

TEST(GraphDump, EscapingRules) {
    // JSON escapes all the control characters tried here, including U+0085, which is the two bytes
    // c2 85 in UTF-8. Dot escapes the quote, the backslash and the newline and passes the rest
    // through. U+00A0 and U+00E9 are no control characters and stay as they are in both.
    struct Case {
        const char* text;
        const char* json;
        const char* dot;
    } cases[] = {
        {"a\"b", "a\\\"b", "a\\\"b"},
        {"a\\b", "a\\\\b", "a\\\\b"},
        {"a\nb", "a\\nb", "a\\nb"},
        {"a\tb", "a\\tb", "a\tb"},
        {"a\rb", "a\\rb", "a\rb"},
        {"\x01\x7f", "\\u0001\\u007f", "\x01\x7f"},
        {"\xc2\x85 \xc2\xa0 \xc3\xa9", "\\u0085 \xc2\xa0 \xc3\xa9", "\xc2\x85 \xc2\xa0 \xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(graph_dump_json_escape(c.text), c.json) << c.text;
        EXPECT_EQ(graph_dump_dot_escape(c.text), c.dot) << c.text;
    }
}

// One pass with an awkward name reading a resource with two usage bits; one resource unused.
std::shared_ptr<const CompiledGraph> small_graph() {
    GraphModel m;
    m.label = "small";
    graph_model_add_pass(m, "we\"ird\\pass\n\tname");
    TextureDesc t;
    t.format = GraphFormat::R8Unorm;
    t.extent = extent_fixed(4, 4);
    // Both bits must be allowed, or the two-bit read below would be refused by the compiler.
    t.allowed_usage = kSampled | kCopySrc;
    const GraphResourceOwnership own{OwnershipTag::Persistent, texture_usage(kSampled), texture_usage(kSampled),
                                     GraphResourceOrigin::Graph};
    for (const char* name : {"used", "idle"}) {
        // Nothing in this graph writes the textures, so version 0 has to be marked as holding
        // content for the read to be legal.
        m.resources[graph_model_add_resource(m, name, desc_texture(t), own)].versions[0].defined = true;
    }
    // Pass 0 reads version 0 of resource 0, "used". Resource 1 gets no access and keeps an empty
    // lifetime.
    graph_model_read_texture(m, 0, 0, 0, kSampled | kCopySrc);
    return compiled(std::move(m));
}

TEST(GraphDump, SmallGraphTexts) {
    auto g = small_graph();
    ASSERT_TRUE(g);
    const std::string json = graph_dump_json(*g);
    const std::string dot = graph_dump_dot(*g);
    EXPECT_NE(json.find("\"name\":\"we\\\"ird\\\\pass\\n\\tname\""), std::string::npos) << json;
    // The tab stays raw in the dot label, whereas the JSON name above has it as a two-character
    // escape.
    EXPECT_NE(dot.find("  p0 [shape=box,label=\"we\\\"ird\\\\pass\\n\tname\\nGraphics\"];\n"), std::string::npos)
        << dot;
    EXPECT_NE(dot.find("  r0 -> p0 [label=\"v0 texture-mixed\"];\n"), std::string::npos) << dot;
    // An unused persistent texture still gets a node, with "external" where no allocation of the
    // graph backs it.
    EXPECT_NE(dot.find("  r1 [shape=ellipse,label=\"idle\\nexternal\\nlife unused\"];\n"), std::string::npos) << dot;
    EXPECT_NE(json.find("\"name\":\"idle\",\"kind\":\"texture\",\"origin\":\"Persistent { initial_usage: "
                        "Texture(TextureUsage(0x4)), final_usage: Texture(TextureUsage(0x4)), ownership: Graph }\","
                        "\"first_use\":null,\"last_use\":null,\"physical\":null"),
              std::string::npos)
        << json;
    // The read in a two-bit usage differs from the initial one; the end of frame brings it back.
    EXPECT_NE(json.find("\"transitions\":[{\"resource\":0,\"pass\":0,\"before\":\"sampled\",\"after\":\"texture-"
                        "mixed\",\"from_queue\":null,\"to_queue\":\"Graphics\"},{\"resource\":0,\"pass\":null,"
                        "\"before\":\"texture-mixed\",\"after\":\"sampled\",\"from_queue\":\"Graphics\",\"to_queue\":"
                        "\"Graphics\"}]}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.back(), '\n');
    EXPECT_EQ(dot.back(), '\n');
}

// Gives each test a clean folder path, a compiled graph and the file stem the step should use. The
// environment variable belongs to the whole process, so TearDown clears it to keep later tests
// from dumping.
class GraphDumpStep : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folder.
        // The folder is removed here and not created, which lets a test check that the step
        // creates it or leaves it absent.
        dir_ = fs::temp_directory_path() / ("alder_graph_dump_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        graph_ = small_graph();
        ASSERT_TRUE(graph_);
        char hex[20];
        // Sixteen hex digits and the terminator take 17 of the 20 bytes. A plan id of 0xabc gives
        // "0000000000000abc".
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(graph_->plan_id));
        stem_ = std::string("alder-frame-") + hex;
    }
    void TearDown() override {
        unsetenv("ALDER_GRAPH_DUMP_DIR");
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::shared_ptr<const CompiledGraph> graph_;
    std::string stem_;
    // GoogleTest builds a new fixture object for each test, so the set starts empty every time.
    std::unordered_set<uint64_t> dumped_;
};

TEST_F(GraphDumpStep, UnsetWritesNothing) {
    unsetenv("ALDER_GRAPH_DUMP_DIR");
    testing::internal::CaptureStderr();
    graph_dump_step(dumped_, *graph_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(dumped_.empty());
    EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(GraphDumpStep, WritesBothFilesOnceIntoNewFolders) {
    const fs::path nested = dir_ / "a" / "b";
    setenv("ALDER_GRAPH_DUMP_DIR", nested.c_str(), 1);
    graph_dump_step(dumped_, *graph_);
    EXPECT_EQ(read_file(nested / (stem_ + ".json")), graph_dump_json(*graph_));
    EXPECT_EQ(read_file(nested / (stem_ + ".dot")), graph_dump_dot(*graph_));
    EXPECT_EQ(dumped_.count(graph_->plan_id), 1u);
    // With the file gone, its continued absence after the second call shows that the plan was
    // skipped, not written again with the same content.
    fs::remove(nested / (stem_ + ".json"));
    graph_dump_step(dumped_, *graph_);  // once per plan
    EXPECT_FALSE(fs::exists(nested / (stem_ + ".json")));
}

TEST_F(GraphDumpStep, FailedJsonWriteWritesNoDotAndIsRetried) {
    setenv("ALDER_GRAPH_DUMP_DIR", dir_.c_str(), 1);
    // Opening a folder for writing fails whatever rights the user has, so the error can be
    // provoked even when the tests run as root.
    fs::create_directories(dir_ / (stem_ + ".json"));  // a folder where the file should go
    testing::internal::CaptureStderr();
    graph_dump_step(dumped_, *graph_);
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. The reason after the colon is left out because its wording depends on the system.
    EXPECT_EQ(err.rfind("alder graph: cannot write '" + (dir_ / (stem_ + ".json")).string() + "': ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // The JSON file goes first and its failure ends the step, so there is no dot file and the plan
    // id is not remembered. That is what lets the next call try again.
    EXPECT_FALSE(fs::exists(dir_ / (stem_ + ".dot")));
    EXPECT_TRUE(dumped_.empty());
    fs::remove(dir_ / (stem_ + ".json"));
    graph_dump_step(dumped_, *graph_);
    EXPECT_TRUE(fs::is_regular_file(dir_ / (stem_ + ".json")));
    EXPECT_TRUE(fs::is_regular_file(dir_ / (stem_ + ".dot")));
    EXPECT_EQ(dumped_.size(), 1u);
}

TEST_F(GraphDumpStep, FolderThatCannotBeCreatedGivesOneLine) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    // A regular file as a parent makes it impossible to create the folder below it.
    const fs::path bad = dir_ / "file" / "sub";
    setenv("ALDER_GRAPH_DUMP_DIR", bad.c_str(), 1);
    testing::internal::CaptureStderr();
    graph_dump_step(dumped_, *graph_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("alder graph: cannot create dump directory '" + bad.string() + "': ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_TRUE(dumped_.empty());
}

}  // namespace
}  // namespace alder
