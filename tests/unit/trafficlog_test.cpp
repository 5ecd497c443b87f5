// The bridge's traffic log: how chunks read, and a log that cannot be written.
#include "proto/trafficlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tool::format_chunk;

// 2026-12-23 14:30:05.000042 UTC
constexpr std::int64_t kWhen = 1798036205000042;

std::string fmt(const std::string& data, char dir, bool hex, const std::string& tag = {}) {
    // The stamp is printed in local time, so the zone is fixed to make the expected texts hold on
    // any machine. The tzset call makes the change take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string out;
    format_chunk(out, dir, kWhen, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                 hex, tag);
    return out;
}

TEST(TrafficLog, ChunksReadAsTextOrAsAHexDump) {
    // The count is of raw bytes, before escaping: "hello\r\n" is 7. A dump line holds 16 bytes
    // with a wider gap after the eighth; a short line is padded so that its text column lines up,
    // and bytes without a printable form show as dots.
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
    // With 0x10000 bytes the last line starts at fff0, which still fits four digits. With 0x10011
    // it starts at 0x10010, so the whole dump, first line included, uses eight.
    for (std::size_t n : {std::size_t{0x10000}, std::size_t{0x10011}}) {
        std::string data(n, 'z');
        // A different last byte (21 in hex) proves that the last line really holds the end of the
        // data.
        data[n - 1] = '!';
        std::string out = fmt(data, '>', true);
        std::size_t lines = 0, at = out.find('\n') + 1;
        std::string last;
        for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
            last = out.substr(at, end - at);
            ++lines;
        }
        // The division rounds up: 65536 bytes make 4096 lines and 65553 make 4098.
        EXPECT_EQ(lines, (n + 15) / 16) << n;
        if (n == 0x10000) {
            EXPECT_EQ(last.substr(0, 8), "  fff0  ");
        } else {
            EXPECT_EQ(out.substr(out.find('\n') + 1, 12), "  00000000  ");
            // The hex column is 16 * 3 characters wide, counting the wider middle gap, and two
            // spaces part it from the text. Two characters are already used by the "21".
            EXPECT_EQ(last, "  00010010  21" + std::string(16 * 3 + 2 - 2, ' ') + "!");
        }
    }
}

TEST(TrafficLog, AFullDiskEndsTheLogAndNothingElse) {
    tool::traffic_log log;
    std::string error;
    // On Linux /dev/full opens normally and fails each write with "no space left", so the error
    // can only appear after open has succeeded.
    ASSERT_TRUE(log.open("/dev/full", false, error)) << error;
    const unsigned char data[] = "some bytes";
    testing::internal::CaptureStderr();
    log.chunk('>', data, sizeof data - 1);
    // The write may not have happened when chunk returns; the flush makes sure that the failure is
    // known before the checks.
    log.flush();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(log.active());
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    log.chunk('>', data, sizeof data - 1);  // a log that ended takes chunks quietly
    log.flush();
}

// A stall time no loaded machine reaches while the log's reader reads.
constexpr int kPatient = 60000;

// The text of a log with each chunk's time stamp taken off (times differ from
// run to run; each chunk's line starts with one of the same width).
std::string unstamped(const std::string& text) {
    // The stamp is 26 characters; the - 1 takes off the literal's terminating NUL.
    constexpr std::size_t kStamp = sizeof "2026-12-23 14:30:05.000042" - 1;
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        // Notes begin with '#' and carry no stamp. The function fits text logs only, where a chunk
        // is a single line; the rows of a hex dump have no stamp to cut.
        std::size_t skip = text[at] == '#' ? 0 : kStamp;
        out.append(text, at + skip, end - at - skip);
        at = end;
    }
    return out;
}

// A file that cannot be opened reads as empty, which the caller then sees as missing records.
std::string read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string got;
    if (!f) return got;
    char buf[65536];
    for (std::size_t k; (k = std::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, k);
    std::fclose(f);
    return got;
}

struct TempDir {
    TempDir() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array. If it
        // fails, path stays empty, which the first test using it checks for.
        char d[] = "/tmp/trafficlog_test.XXXXXX";
        if (mkdtemp(d)) path = d;
    }
    ~TempDir() {
        // The file goes first, since rmdir removes only an empty directory.
        std::remove((path + "/log").c_str());
        rmdir(path.c_str());
    }
    std::string path;
};

// Many times what the writer may fall behind by, faster than it can write:
// the caller never waits, and what the log holds is what came, in order,
// except for whole batches that the log marks as not logged, with their size.
TEST(TrafficLog, WhatIsLoggedIsInOrderAndEveryGapIsMarkedWithItsSize) {
    setenv("TZ", "UTC", 1);
    tzset();
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string path = dir.path + "/log";
    // Chunk i: 64 KiB less a little, each byte from its place and i.
    auto fill = [](std::string& data, int i) {
        // The sizes run from 65536 down to 61536, and the contents shift with i, so a chunk logged
        // in the wrong place does not match the record expected there.
        data.resize(64 * 1024 - static_cast<std::size_t>(i % 5) * 1000);
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 7 + i);
    };
    int chunks = 0;
    unsigned long long dropped = 0;
    testing::internal::CaptureStderr();
    {
        // The log lives in its own block so that its destructor has finished the file before it is
        // read back.
        tool::traffic_log log(kPatient);
        std::string error;
        ASSERT_TRUE(log.open(path, false, error)) << error;
        std::string data;
        for (std::size_t total = 0; total < 4 * tool::traffic_log::kQueued; ++chunks) {
            fill(data, chunks);
            log.chunk(chunks % 2 ? '<' : '>', reinterpret_cast<const unsigned char*>(data.data()),
                      data.size());
            total += data.size();
            if (chunks % 16 == 0) log.note("mark " + std::to_string(chunks));
            if (chunks % 32 == 0) log.pass_on();  // as a bridge does when it would sleep
        }
        log.flush();
        // Taken after the flush, when the number of dropped bytes is settled, and before the log
        // is gone.
        dropped = log.not_logged();
    }
    std::string said = testing::internal::GetCapturedStderr();
    // Each record as it would be logged, with the chunk bytes it stands for.
    std::vector<std::pair<std::string, std::size_t>> want;
    std::string data, text;
    for (int i = 0; i < chunks; ++i) {
        fill(data, i);
        text.clear();
        // Any time will do here, because unstamped removes it from both sides of the comparison.
        tool::format_chunk(text, i % 2 ? '<' : '>', kWhen,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(), false);
        want.emplace_back(unstamped(text), data.size());
        // Notes get size 0: they take a place in the order but add nothing to the size of a gap.
        if (i % 16 == 0) want.emplace_back("# mark " + std::to_string(i) + "\n", 0);
    }
    std::string got = unstamped(read_file(path));
    std::size_t at = 0, next = 0;
    unsigned long long gaps = 0;
    const std::string kGap = " bytes not logged\n";
    while (at < got.size()) {
        std::size_t end = got.find(kGap, at);
        // It is a gap mark only if the line at this position starts with "# " and its first line
        // end is the one that closes the mark's text. Without the second condition an ordinary
        // note would be paired with a mark further down.
        if (got.compare(at, 2, "# ") == 0 && end != std::string::npos &&
            got.find('\n', at) == end + kGap.size() - 1) {
            // A gap: whole records, whose chunks add up to its size.
            unsigned long long n = std::stoull(got.substr(at + 2, end - at - 2)), sum = 0;
            while (sum < n && next < want.size()) sum += want[next++].second;
            // Records are added up until they reach the stated size. A sum that overshoots means
            // the gap begins or ends in the middle of a record.
            ASSERT_EQ(sum, n) << "a gap that is not whole records, at record " << next;
            while (next < want.size() && want[next].second == 0) ++next;  // notes of the batch
            gaps += n;
            at = end + kGap.size();
            continue;
        }
        ASSERT_LT(next, want.size());
        // Outside a gap, the next expected record must stand here in full.
        ASSERT_EQ(got.compare(at, want[next].first.size(), want[next].first), 0)
            << "record " << next << " is not where it belongs";
        at += want[next++].first.size();
    }
    // Both ends must meet: no expected record may be left over once the text is used up.
    EXPECT_EQ(next, want.size());
    EXPECT_EQ(gaps, dropped);
    // Whether anything is dropped depends on the speed of the machine, so the warning is demanded
    // only if something was, and then exactly once.
    if (dropped) {
        std::size_t first = said.find("falls behind");
        EXPECT_NE(first, std::string::npos) << said;
        EXPECT_EQ(said.find("falls behind", first + 1), std::string::npos) << said;
    }
}

// A FIFO whose reader reads nothing: the caller goes on at once, the log says
// once that it falls behind, and once it is read again the log holds each
// chunk whole or a mark for it: every byte is logged or counted in a gap.
TEST(TrafficLog, AReaderThatReadsNothingHoldsNothingUp) {
    TempDir dir;
    std::string path = dir.path + "/log";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The reading end is opened first and nonblocking: a blocking open would wait for a writer,
    // and the log's open would wait for a reader.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string drained;
    std::thread drain;
    const std::size_t kChunk = 60000;
    std::size_t total = 0;
    unsigned long long dropped = 0;
    testing::internal::CaptureStderr();
    {
        tool::traffic_log log(kPatient);
        std::string error;
        ASSERT_TRUE(log.open(path, false, error)) << error;
        std::string data(kChunk, 'x');
        // Nobody reads yet, so only what the pipe and the queue hold can be kept. Eight times the
        // queue's limit makes sure that something is dropped.
        for (; total < 8 * tool::traffic_log::kQueued; total += data.size()) {
            log.chunk('>', reinterpret_cast<const unsigned char*>(data.data()), data.size());
            log.pass_on();
        }
        EXPECT_GT(log.not_logged(), 0u);
        // Started only after the drop has been checked. It ends when the log closes the FIFO, or
        // after five seconds without data, so a failure cannot hang the test.
        drain = std::thread([&] {
            char buf[65536];
            for (;;) {
                pollfd p{reader, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0) return;
                ssize_t k = ::read(reader, buf, sizeof buf);
                if (k <= 0) return;
                drained.append(buf, static_cast<std::size_t>(k));
            }
        });
        log.flush();  // the reader reads: the log catches up
        log.note("after");
        dropped = log.not_logged();
    }
    // Joined after the log's block, because the closing of the log is what ends the reads. The
    // text in drained may be looked at only once the thread is done.
    drain.join();
    ::close(reader);
    std::string said = testing::internal::GetCapturedStderr();
    std::size_t first = said.find("falls behind");
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("falls behind", first + 1), std::string::npos) << said;
    std::size_t chunks = 0;
    unsigned long long gaps = 0;
    std::string last;
    for (std::size_t at = 0, end; (end = drained.find('\n', at)) != std::string::npos;
         at = end + 1) {
        last = drained.substr(at, end - at);
        const std::string kGap = " bytes not logged";
        // Lines that do not start with "# " are chunks; of the others, only those that end in the
        // gap text add to the sum, so "# after" counts as neither.
        if (last.compare(0, 2, "# ") != 0)
            ++chunks;
        else if (last.size() > kGap.size() &&
                 last.compare(last.size() - kGap.size(), kGap.size(), kGap) == 0)
            gaps += std::stoull(last.substr(2));
    }
    EXPECT_EQ(last, "# after");
    EXPECT_GT(gaps, 0u);
    EXPECT_EQ(gaps, dropped);
    // Every chunk has the same size, so whole chunks times 60000 plus the gaps must give exactly
    // the bytes handed in.
    EXPECT_EQ(chunks * kChunk + gaps, total);
}

// Nobody ever reads: the end of the log gives up what it holds.
TEST(TrafficLog, ALogNobodyReadsDoesNotHoldUpTheEnd) {
    TempDir dir;
    std::string path = dir.path + "/log";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The reading end stays open without being read, so writes stall; with no reader at all they
    // would fail with a broken pipe instead.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    testing::internal::CaptureStderr();
    {
        // The default stall time is used here, not kPatient, because giving up is what this test
        // waits for.
        tool::traffic_log log;
        std::string error;
        ASSERT_TRUE(log.open(path, true, error)) << error;
        std::string data(1 << 20, 'y');
        for (int i = 0; i < 16; ++i)
            log.chunk('<', reinterpret_cast<const unsigned char*>(data.data()), data.size());
    }  // returns: the test would time out otherwise
    testing::internal::GetCapturedStderr();
    ::close(reader);
}

TEST(TrafficLog, AFifoWithoutAReaderIsWaitedForUntilAStop) {
    TempDir dir;
    std::string path = dir.path + "/log";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::atomic<int> stop{0};
    std::thread stopper([&] {
        // The delay gives open time to start waiting and print its message before the flag becomes
        // nonzero and ends the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = 15;
    });
    tool::traffic_log log;
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(log.open(path, false, error, &stop));
    std::string said = testing::internal::GetCapturedStderr();
    stopper.join();
    EXPECT_NE(error.find("stopped"), std::string::npos) << error;
    EXPECT_NE(said.find("waiting for a reader"), std::string::npos) << said;
}

TEST(TrafficLog, ANewLogFileIsForItsOwnerOnly) {
    TempDir dir;
    std::string path = dir.path + "/log";
    {
        tool::traffic_log log;
        std::string error;
        ASSERT_TRUE(log.open(path, false, error)) << error;
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The writer ends while the caller may be waiting for it to catch up.
TEST(TrafficLog, AFullDiskUnderLoadIsSaidOnceAndHoldsNothingUp) {
    tool::traffic_log log;
    std::string error;
    ASSERT_TRUE(log.open("/dev/full", true, error)) << error;
    std::string data(100000, 'x');
    testing::internal::CaptureStderr();
    // Twice the queue's limit is handed over, so later calls meet a writer that has already ended.
    // They must return, and must not report the error again.
    for (std::size_t total = 0; total < 2 * tool::traffic_log::kQueued; total += data.size())
        log.chunk('>', reinterpret_cast<const unsigned char*>(data.data()), data.size());
    log.flush();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(log.active());
    std::size_t first = said.find("No space left on device");
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("No space left on device", first + 1), std::string::npos) << said;
}

std::string file_text(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Any failure of stat counts as "not there".
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

TEST(TrafficLog, AFileIsRotatedAtALineEndAndTheLastOnesAreKept) {
    TempDir dir;
    std::string path = dir.path + "/log";
    const std::size_t max = 4096;
    {
        tool::traffic_log log;
        std::string error;
        // At most 4096 bytes to a file and two old files kept: log, log.1 and log.2.
        ASSERT_TRUE(log.open(path, false, error, nullptr, {max, 2})) << error;
        // A line such as chunk 399 takes 41 bytes, so about 99 fit in a file and 400 fill roughly
        // four. The oldest lines are therefore gone by the end.
        for (int i = 0; i < 400; ++i) {
            std::string line = "chunk " + std::to_string(i);
            log.chunk('>', reinterpret_cast<const unsigned char*>(line.data()), line.size());
            if (i % 7 == 0) log.flush();  // writes of many sizes
        }
        // One line longer than the limit cannot be split, so it gets a file to itself. The
        // temporary string lives until the end of this statement, which covers the call.
        log.chunk('>', reinterpret_cast<const unsigned char*>(std::string(6000, 'L').data()), 6000);
        std::string after = "after the long one";
        log.chunk('<', reinterpret_cast<const unsigned char*>(after.data()), after.size());
    }
    EXPECT_FALSE(exists(path + ".3"));
    std::string text;
    // From oldest to newest, so that the joined text is in the order of logging.
    for (const char* suffix : {".2", ".1", ""}) {
        std::string f = file_text(path + suffix);
        ASSERT_FALSE(f.empty()) << suffix;
        EXPECT_EQ(f.back(), '\n') << suffix;  // whole lines only
        // No file passes max, but one that holds a single longer line.
        if (f.size() > max) {
            // The first line end being the last character means that the file holds a single line.
            EXPECT_EQ(f.find('\n'), f.size() - 1) << suffix;
        }
        text += f;
    }
    // The newest lines, in order and none missing, the long one alone in
    // its file.
    std::vector<int> numbers;
    for (std::size_t at = text.find("chunk "); at != std::string::npos;
         at = text.find("chunk ", at + 1))
        numbers.push_back(std::atoi(text.c_str() + at + 6));
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 399);
    // Lines may be missing only at the old end: the numbers run up to 399 without a hole, across
    // the file borders too.
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    // The line that came after the long one forced another rotation, which moved the long one to
    // log.1.
    EXPECT_NE(file_text(path + ".1").find(std::string(6000, 'L')), std::string::npos);
    EXPECT_NE(file_text(path).find("after the long one"), std::string::npos);
    struct stat st {};
    // A rotated file keeps the owner-only permissions.
    ASSERT_EQ(stat((path + ".1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TrafficLog, RotationOptionsAreReadOffTheEndOfTheName) {
    struct {
        const char* text;
        const char* path;
        unsigned long long max;
        unsigned keep;
    } good[] = {
        {"a.log", "a.log", 0, 3},
        {"a.log,max=1m", "a.log", 1 << 20, 3},
        {"a,b.log,max=8k,keep=0", "a,b.log", 8192, 0},
        {"x,keep=9,max=5000", "x", 5000, 9},
    };
    for (auto& g : good) {
        std::string path, error;
        tool::traffic_log::rotation r;
        ASSERT_TRUE(tool::traffic_log::parse_target(g.text, path, r, error)) << g.text << error;
        EXPECT_EQ(path, g.path);
        EXPECT_EQ(r.max, g.max) << g.text;
        EXPECT_EQ(r.keep, g.keep) << g.text;
    }
    // Refused are an empty value, a size as small as 1k (5000 passes above), an unknown unit, an
    // option given twice, keep without max, a negative count, rotation of "-", an empty name and
    // an enormous size.
    for (const char* bad : {"a,max=", "a,max=1k", "a,max=9x", "a,max=1m,max=2m", "a,keep=3",
                            "a,max=1m,keep=-1", "-,max=1m", ",max=1m", "a,max=2000000g"}) {
        std::string path, error;
        tool::traffic_log::rotation r;
        EXPECT_FALSE(tool::traffic_log::parse_target(bad, path, r, error)) << bad;
        EXPECT_NE(error.find("--log"), std::string::npos) << error;
    }
}

// The files a test leaves in its directory, for the directory's removal.
void remove_all(const std::string& dir, std::initializer_list<const char*> names) {
    for (const char* n : names) unlink((dir + "/" + n).c_str());
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);  // whatever the umask
}

// Another user's file, readable by all, that a link in a shared directory
// points at: the log never writes through the link.
TEST(TrafficLog, ALogIsNeverWrittenThroughASymbolicLink) {
    TempDir dir;
    std::string victim = dir.path + "/victim", path = dir.path + "/log";
    write_file(victim, "theirs\n", 0644);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    {
        tool::traffic_log log;
        std::string error;
        EXPECT_FALSE(log.open(path, false, error));
        EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    }
    EXPECT_EQ(file_text(victim), "theirs\n");
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    remove_all(dir.path, {"victim"});
}

// A file that is there already is appended to only while it is for its
// owner alone, as a new one is made.
TEST(TrafficLog, AnExistingFileThatOthersCanReadIsRefused) {
    const struct {
        mode_t mode;
        bool taken;
    } cases[] = {{0600, true},  {0400 | 0200, true}, {0644, false}, {0640, false},
                 {0604, false}, {0620, false},       {0666, false}};
    for (const auto& c : cases) {
        TempDir dir;
        std::string path = dir.path + "/log";
        write_file(path, "earlier\n", c.mode);
        {
            tool::traffic_log log;
            std::string error;
            EXPECT_EQ(log.open(path, false, error), c.taken) << std::oct << c.mode << " " << error;
            if (c.taken) {
                log.note("later");
            } else {
                char mode[16];
                std::snprintf(mode, sizeof mode, "(mode %04o;", static_cast<unsigned>(c.mode));
                EXPECT_NE(error.find(mode), std::string::npos) << error;
            }
        }
        EXPECT_EQ(file_text(path), c.taken ? "earlier\n# later\n" : "earlier\n")
            << std::oct << c.mode;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);  // refused or not, never changed
    }
}

TEST(TrafficLog, AnotherUsersFileIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
    TempDir dir;
    std::string path = dir.path + "/log";
    write_file(path, "theirs\n", 0600);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    tool::traffic_log log;
    std::string error;
    EXPECT_FALSE(log.open(path, false, error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
    EXPECT_EQ(file_text(path), "theirs\n");
}

}  // namespace

// Stands in for the C library's rename in this program (the log's own calls
// come here): once set, after_rename runs right after a rename, as another
// process could between the rotation's rename and its opening of the new file.
std::function<void(const char*)> after_rename;

extern "C" int rename(const char* from, const char* to) noexcept {
    int rc = renameat(AT_FDCWD, from, AT_FDCWD, to);
    int err = errno;
    if (rc == 0 && after_rename) after_rename(from);
    errno = err;
    return rc;
}

namespace {

TEST(TrafficLog, ALinkPutInTheRotatedFilesPlaceIsNotFollowed) {
    TempDir dir;
    std::string victim = dir.path + "/victim", path = dir.path + "/log";
    write_file(victim, "theirs\n", 0644);
    after_rename = [&](const char* from) {
        if (from == path) symlink(victim.c_str(), path.c_str());
    };
    testing::internal::CaptureStderr();
    {
        tool::traffic_log log;
        std::string error;
        ASSERT_TRUE(log.open(path, false, error, nullptr, {4096, 1})) << error;
        std::string line(100, 'x');
        for (int i = 0; i < 100; ++i) {
            log.chunk('>', reinterpret_cast<const unsigned char*>(line.data()), line.size());
            log.flush();
        }
        EXPECT_TRUE(log.failed());
    }
    after_rename = nullptr;
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("something took its name after the rotation"), std::string::npos) << said;
    EXPECT_EQ(file_text(victim), "theirs\n");
    struct stat st {};
    ASSERT_EQ(stat((path + ".1").c_str(), &st), 0);  // what was written before
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(exists(path + ".2"));
    remove_all(dir.path, {"victim", "log.1"});
}

TEST(TrafficLog, AnUnwritablePathIsRefusedAtOpen) {
    tool::traffic_log log;
    std::string error;
    // The missing directory is not created; open fails at once and passes on the system's own
    // error text.
    EXPECT_FALSE(log.open("/nonexistent/dir/log", false, error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

}  // namespace
