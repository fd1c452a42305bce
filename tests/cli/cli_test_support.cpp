#include "cli_test_support.h"

// The fixtures, written before the first test and removed after the last.
const ::testing::Environment* const Fixtures = ::testing::AddGlobalTestEnvironment(new FixtureEnvironment);
