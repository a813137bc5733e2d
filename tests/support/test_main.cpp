// Every test process gets its own PELLIX_HOME so no test touches the user's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>

#include "support/temp_dir.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    pellix::test::TempDir home;
    setenv("PELLIX_HOME", home.path().c_str(), 1);
    return RUN_ALL_TESTS();
}
