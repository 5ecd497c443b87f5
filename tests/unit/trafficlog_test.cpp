// The bridge's traffic log: how chunks read, and a log that cannot be written.
#include "../../tools/trafficlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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

// The dump's offsets never wrap: four digits up to 64 KiB, eight beyond.
TEST(TrafficLog, HexOffsetsOfALargeChunkDoNotWrap) {
    for (std::size_t n : {std::size_t{0x10000}, std::size_t{0x10011}}) {
        std::string data(n, 'z');
        data[n - 1] = '!';
        std::string out = fmt(data, '>', true);
        std::size_t lines = 0, at = out.find('\n') + 1;
        std::string last;
        for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
            last = out.substr(at, end - at);
            ++lines;
        }
        EXPECT_EQ(lines, (n + 15) / 16) << n;
        if (n == 0x10000) {
            EXPECT_EQ(last.substr(0, 8), "  fff0  ");
        } else {
            EXPECT_EQ(out.substr(out.find('\n') + 1, 12), "  00000000  ");
            EXPECT_EQ(last, "  00010010  21" + std::string(16 * 3 + 2 - 2, ' ') + "!");
        }
    }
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

// Many times what the writer may fall behind by, so the caller waits for it
// on the way: nothing is lost and the order holds.
TEST(TrafficLog, AllThatCameIsWrittenInOrderPastTheBound) {
    setenv("TZ", "UTC", 1);
    tzset();
    char dir[] = "/tmp/trafficlog_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/log";
    // Chunk i: 64 KiB less a little, each byte from its place and i.
    auto fill = [](std::string& data, int i) {
        data.resize(64 * 1024 - static_cast<std::size_t>(i % 5) * 1000);
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 7 + i);
    };
    int chunks = 0;
    {
        tool::traffic_log log;
        std::string error;
        ASSERT_TRUE(log.open(path, false, error)) << error;
        std::string data;
        for (std::size_t total = 0; total < 2 * tool::traffic_log::kQueued; ++chunks) {
            fill(data, chunks);
            log.chunk(chunks % 2 ? '<' : '>', reinterpret_cast<const unsigned char*>(data.data()),
                      data.size());
            total += data.size();
            if (chunks % 16 == 0) log.note("mark " + std::to_string(chunks));
            if (chunks % 32 == 0) log.pass_on();  // as a bridge does when it would sleep
        }
    }
    std::string want, data;
    for (int i = 0; i < chunks; ++i) {
        fill(data, i);
        tool::format_chunk(want, i % 2 ? '<' : '>', kWhen,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(), false);
        if (i % 16 == 0) want += "# mark " + std::to_string(i) + "\n";
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string got;
    char buf[65536];
    for (std::size_t k; (k = std::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, k);
    std::fclose(f);
    std::remove(path.c_str());
    rmdir(dir);
    // The times differ; each chunk's line starts with one of the same width.
    constexpr std::size_t kStamp = sizeof "2026-12-23 14:30:05.000042" - 1;
    auto unstamped = [](const std::string& text) {
        std::string out;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            out.append(text, text[at] == '#' ? at : at + kStamp,
                       end - at - (text[at] == '#' ? 0 : kStamp));
            at = end;
        }
        return out;
    };
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(unstamped(got) == unstamped(want));
}

// The writer ends while the caller may be waiting for it to catch up.
TEST(TrafficLog, AFullDiskUnderLoadIsSaidOnceAndHoldsNothingUp) {
    tool::traffic_log log;
    std::string error;
    ASSERT_TRUE(log.open("/dev/full", true, error)) << error;
    std::string data(100000, 'x');
    testing::internal::CaptureStderr();
    for (std::size_t total = 0; total < 2 * tool::traffic_log::kQueued; total += data.size())
        log.chunk('>', reinterpret_cast<const unsigned char*>(data.data()), data.size());
    log.flush();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(log.active());
    std::size_t first = said.find("No space left on device");
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("No space left on device", first + 1), std::string::npos) << said;
}

TEST(TrafficLog, AnUnwritablePathIsRefusedAtOpen) {
    tool::traffic_log log;
    std::string error;
    EXPECT_FALSE(log.open("/nonexistent/dir/log", false, error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

}  // namespace
