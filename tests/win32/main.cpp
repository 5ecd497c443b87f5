#include <gtest/gtest.h>

#include <string>

int pipe_child(int argc, char** argv);
int socket_child(int argc, char** argv);

// `win32_tests.exe --child MODE ...` runs a helper instead of the tests.
int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") {
        if (std::string(argv[2]).rfind("socket-", 0) == 0) return socket_child(argc - 2, argv + 2);
        return pipe_child(argc - 2, argv + 2);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
