// The application's tests run the application's own hooks in the libraries
// below it, as the daemon registers them at start-up.
#include <gtest/gtest.h>

#include "app/AppHooks.h"

namespace {

class AppHooksEnvironment : public ::testing::Environment {
public:
    void SetUp() override { RegisterAppHooks(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AppHooksEnvironment);

}  // namespace
