// The bridge's traffic log: how chunks read, and a log that cannot be written.
#include "../../tools/trafficlog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using tool::format_chunk;

// 2026-12-23 14:30:05.000042 UTC
constexpr std::int64_t kWhen = 1798036205000042;

std::string fmt(const std::string& data, char dir, bool hex, const std::string& tag = {}) {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string out;
    format_chunk(out, dir, kWhen, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                 hex, tag);
    return out;
}

TEST(TrafficLog, ChunksReadAsTextOrAsAHexDump) {
    const struct {
        const char* name;
        std::string data;
        char dir;
        bool hex;
        std::string want;
    } cases[] = {
        {"text", "hello\r\n", '>', false, "2026-12-23 14:30:05.000042 > 7 hello\\r\\n\n"},
        {"escapes", std::string("a\\b\t\0\x7f\xff", 7), '<', false,
         "2026-12-23 14:30:05.000042 < 7 a\\\\b\\t\\x00\\x7f\\xff\n"},
        {"hex, one byte", "A", '>', true,
         "2026-12-23 14:30:05.000042 > 1 byte\n"
         "  0000  41                                                A\n"},
        {"hex, a full line and a part", "0123456789abcdef\r\nxyz", '<', true,
         "2026-12-23 14:30:05.000042 < 21 bytes\n"
         "  0000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  0123456789abcdef\n"
         "  0010  0d 0a 78 79 7a                                    ..xyz\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt(c.data, c.dir, c.hex), c.want) << c.name;
    EXPECT_EQ(fmt("ok", '<', false, "[::1]:4000"),
              "2026-12-23 14:30:05.000042 < [::1]:4000 2 ok\n");
}

TEST(TrafficLog, AFullDiskEndsTheLogAndNothingElse) {
    tool::traffic_log log;
    std::string error;
    ASSERT_TRUE(log.open("/dev/full", false, error)) << error;
    const unsigned char data[] = "some bytes";
    testing::internal::CaptureStderr();
    log.chunk('>', data, sizeof data - 1);
    log.flush();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(log.active());
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    log.chunk('>', data, sizeof data - 1);  // a log that ended takes chunks quietly
    log.flush();
}

TEST(TrafficLog, AnUnwritablePathIsRefusedAtOpen) {
    tool::traffic_log log;
    std::string error;
    EXPECT_FALSE(log.open("/nonexistent/dir/log", false, error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

}  // namespace
