/*
 * Runs the test suite, or one child helper mode when the command line begins with --child.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child")
        return child_main(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
