/*
 * Runs the environment wrappers on one variable in the test process and cross-checks them with
 * getenv, setenv and unsetenv. The fixture clears that variable around each test, so the tests
 * don't depend on their order. Failures show as a -1 return plus last_error().
 */
#include "support/environment.h"

#include <errno.h>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

constexpr const char* NAME = "ONEFILE_SUPPORT_TEST_VARIABLE";

class EnvironmentTest : public testing::Test {
  protected:
    void SetUp() override {
        unsetenv(NAME);
    }
    void TearDown() override {
        unsetenv(NAME);
    }
};

TEST_F(EnvironmentTest, SetReplacesAndGetGivesTheEnvironmentsOwnText) {
    EXPECT_EQ(get_env_var(NAME), nullptr);
    ASSERT_EQ(set_env_var(NAME, "first"), 0);
    EXPECT_STREQ(get_env_var(NAME), "first");
    ASSERT_EQ(set_env_var(NAME, "second"), 0);
    EXPECT_STREQ(get_env_var(NAME), "second");
    // Compares pointers, not text: the getter must hand out the environment's own string and not a
    // copy.
    EXPECT_EQ(get_env_var(NAME), getenv(NAME));
    ASSERT_EQ(set_env_var(NAME, ""), 0);
    EXPECT_STREQ(get_env_var(NAME), "");
}

TEST_F(EnvironmentTest, UnsetSucceedsWhetherOrNotTheVariableIsSet) {
    EXPECT_EQ(unset_env_var(NAME), 0);
    ASSERT_EQ(setenv(NAME, "value", 1), 0);
    EXPECT_EQ(unset_env_var(NAME), 0);
    EXPECT_EQ(getenv(NAME), nullptr);
    EXPECT_EQ(unset_env_var(NAME), 0);
}

TEST_F(EnvironmentTest, BadNamesFailWithTheirErrorNumber) {
    struct Case {
        const char* name;
    };
    const Case cases[] = {{""}, {"A=B"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the EINVAL checked below can't be left over from an earlier call.
        errno = 0;
        EXPECT_EQ(set_env_var(c.name, "value"), -1);
        EXPECT_EQ(last_error(), EINVAL);
        errno = 0;
        EXPECT_EQ(unset_env_var(c.name), -1);
        EXPECT_EQ(last_error(), EINVAL);
    }
}

} // namespace
