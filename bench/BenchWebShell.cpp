// The delivery script of a large SVG-like bridge reply (1 MiB and 8 MiB): the web shell's
// escaper against RapidJSON's string writer on the same message text.
#include "velmor/VelmorUI/UIWeb/VWebShellWin.h"

#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace {

// {"t":"res","id":1,"r":{"ok":true,"svg":"<svg ...>"}} with the SVG as a JSON string: attribute
// quotes arrive escaped, with line breaks and some CJK text, as a rendered page does.
std::string SvgReply(size_t bytes) {
    std::string svg =
        "<svg xmlns=\\\"http://www.w3.org/2000/svg\\\" width=\\\"595\\\" height=\\\"842\\\">\\n";
    uint32_t x = 2463534242u;
    while (svg.size() < bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const unsigned a = x % 600, b = (x >> 10) % 800, c = (x >> 20) % 90;
        svg += "<path d=\\\"M" + std::to_string(a) + " " + std::to_string(b) + "L" + std::to_string(a + c) +
               " " + std::to_string(b + 7) + "Z\\\" fill=\\\"#1a2b3c\\\" stroke-width=\\\"0.75\\\"/>\\n";
        if (x % 7 == 0)
            svg += "<text x=\\\"" + std::to_string(a) + "\\\" y=\\\"" + std::to_string(b) +
                   "\\\">\xE6\x96\x87\xE6\xA1\xA3\xE9\xA2\x84\xE8\xA7\x88 page text</text>\\n";
    }
    svg += "</svg>";
    return "{\"t\":\"res\",\"id\":1,\"r\":{\"ok\":true,\"svg\":\"" + svg + "\"}}";
}

void BM_Velmor_DeliveryScript(benchmark::State& state) {
    const std::string text = SvgReply(size_t(state.range(0)) << 20);
    const VString message(text.data(), int32_t(text.size()));
    for (auto _ : state) {
        VString script = VWebShellWin::BuildDeliveryScript(message);
        benchmark::DoNotOptimize(script.Data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_RapidJson_StringWriter(benchmark::State& state) {
    const std::string text = SvgReply(size_t(state.range(0)) << 20);
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.String(text.data(), rapidjson::SizeType(text.size()));
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

}  // namespace

BENCHMARK(BM_RapidJson_StringWriter)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Velmor_DeliveryScript)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
