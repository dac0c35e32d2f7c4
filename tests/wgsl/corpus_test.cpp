// Every fixture program: each entry point translates, compiles and validates.
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace wgsl_test;

class Corpus : public ::testing::TestWithParam<std::string> {};

TEST_P(Corpus, EveryEntryPointBuildsAndValidates) {
    std::string src = read_file(GetParam());
    auto mod = wgsl::check(src, GetParam());
    ASSERT_TRUE(mod) << mod.error.text();
    // Without this check a program with no entry points would pass, since the loop below would not
    // run.
    ASSERT_FALSE(mod->entry_points.empty());
    for (const auto& ep : mod->entry_points) {
        std::string err = build(src, ep.name);
        EXPECT_EQ(err, "") << GetParam() << " entry " << ep.name;
    }
}

std::string param_name(const ::testing::TestParamInfo<std::string>& info) {
    // Without a slash, npos + 1 wraps to 0 and keeps the whole path.
    std::string n = info.param.substr(info.param.find_last_of('/') + 1);
    // Drops the five characters of ".wgsl"; googletest accepts only letters, digits and
    // underscores here.
    n = n.substr(0, n.size() - 5);
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Corpus, ::testing::ValuesIn(fixture_files()), param_name);

}  // namespace
