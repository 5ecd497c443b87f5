// The traffic log's formatter: what making the text and the hex dump of a
// chunk costs a byte, for binary data (most bytes escaped) and for text
// (whole plain words copied).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "proto/trafficlog.h"

namespace {

std::vector<unsigned char> data(bool binary) {
    std::vector<unsigned char> v(64 * 1024);
    const char line[] = "The quick brown fox jumps over the lazy dog; 0123456789.\r\n";
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = binary ? static_cast<unsigned char>(i) : line[i % (sizeof line - 1)];
    return v;
}

// args: hex, binary
void BM_LogFormat(benchmark::State& state) {
    bool hex = state.range(0) != 0;
    std::vector<unsigned char> v = data(state.range(1) != 0);
    std::string out;
    out.reserve(8 * v.size());
    for (auto _ : state) {
        out.clear();
        tool::format_chunk(out, '>', 1798036205000042, v.data(), v.size(), hex);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
    state.SetLabel(std::string(hex ? "hex" : "text") + (state.range(1) ? ", binary" : ", text"));
}
BENCHMARK(BM_LogFormat)->ArgNames({"hex", "binary"})->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
