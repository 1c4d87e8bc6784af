// The reader's page (bench/page): the scripts there measure it and this file reports their
// figures as counters, one case per engine.
//   ReaderPageChromium  our page in Debian chromium against the bridge host, beside pdf.js
//       (libjs-pdf) drawing the same pages at the same width: first page and page turn p50/p95
//       over ../shared/corpus/pdf, the page turn split into native render, bridge transport (and
//       reply bytes) and paint, and a 1,000-page document (frames in the document, JS heap, time
//       to the end). Goal: page-turn p50 no slower than pdf.js (turn_p50_ratio at most 1).
//   ReaderPrintPrepare  time until a print dialog can open on a 113-page manual, ours (the real
//       window's own dialog) against pdf.js's preparation (ratio).
//   ReaderPageWebKit  the real program through WebKitWebDriver: the same figures for ours (the
//       page turn split into request and paint only: the native side is out of reach there), and
//       the idle CPU of its process tree with the 1,000-page document shown (goal below 1 % of
//       one core, as for the main loop).
// Each runs once (a run takes minutes); a missing engine, driver or node package skips the case.
#include "BenchSupport.h"
#include "Data/Serialize/VJson.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const std::string kPageDir = std::string(VELMOR_BENCH_SOURCE_DIR) + "/page";

// Adds every number below value as a counter named by its path ("ours_turn_p50").
void AddCounters(benchmark::State& state, const VJsonValue* value, const std::string& name) {
    const int32_t type = VJsonValue::Type(value);
    if (type == VJsonValue::kNumber || type == VJsonValue::kNumberAlt) {
        state.counters[name] = VJsonValue::Number(value);
    } else if (type == VJsonValue::kObject) {
        for (uint64_t i = 0; i < VJsonValue::MemberCount(value); ++i) {
            const std::string key = VJsonValue::KeyAt(value, i);
            if (key == "mean") continue;  // p50 and p95 carry the figure; the table stays readable
            AddCounters(state, VJsonValue::ValueAt(value, i), name.empty() ? key : name + "_" + key);
        }
    }
}

// Runs a measuring script and reports its "BENCH_JSON" line.
void RunPageScript(benchmark::State& state, std::vector<std::string> command) {
    char pattern[] = "/tmp/ovpdf-bench-page.XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    bool ran = false;
    for (auto _ : state) ran = benchsupport::RunChild(command, nullptr, pattern);
    const std::vector<uint8_t> bytes = benchsupport::ReadAll(pattern);
    unlink(pattern);
    const std::string out(bytes.begin(), bytes.end());
    const size_t at = out.rfind("BENCH_JSON ");
    if (!ran || at == std::string::npos) {
        state.SkipWithError(("the measuring script failed: " + command[1]).c_str());
        return;
    }
    const size_t end = out.find('\n', at);
    const std::string json =
        out.substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11);
    VJsonDocument document;
    if (document.Parse(json.c_str()) != 0) {
        state.SkipWithError("the measuring script wrote no figures");
        return;
    }
    const VString skipped = VJsonValue::GetString(document.Root(), "skipped", "");
    if (!skipped.IsEmpty()) {
        state.SkipWithError(skipped.Data());
        return;
    }
    if (!VJsonValue::Find(document.Root(), "ours")) {
        // A script measuring only ours reports its figures at the top level.
        AddCounters(state, document.Root(), "");
        return;
    }
    AddCounters(state, VJsonValue::Find(document.Root(), "ours"), "ours");
    AddCounters(state, VJsonValue::Find(document.Root(), "pdfjs"), "pdfjs");
    const VJsonValue* idle = VJsonValue::Find(document.Root(), "idle_cpu_percent");
    if (idle) state.counters["idle_cpu_percent"] = VJsonValue::Number(idle);
    const VJsonValue* ratio = VJsonValue::Find(document.Root(), "ratio");
    if (ratio) state.counters["ratio"] = VJsonValue::Number(ratio);
    const auto ours = state.counters.find("ours_turn_p50"), ref = state.counters.find("pdfjs_turn_p50");
    if (ours != state.counters.end() && ref != state.counters.end() && double(ref->second) > 0)
        state.counters["turn_p50_ratio"] = double(ours->second) / double(ref->second);
}

void BM_ReaderPageChromium(benchmark::State& state) {
    setenv("OVPDF_BRIDGE_HOST", OVPDF_BRIDGE_HOST_PROGRAM, 1);
    setenv("OVPDF_SHARED_DIR", VELMOR_SHARED_DIR_PATH, 0);
    RunPageScript(state, {"node", kPageDir + "/chromium_bench.mjs"});
}
BENCHMARK(BM_ReaderPageChromium)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ReaderPageWebKit(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no display: run through scripts/bench");
        return;
    }
    setenv("OVPDF_SHARED_DIR", VELMOR_SHARED_DIR_PATH, 0);
    RunPageScript(state, {"/usr/bin/python3", kPageDir + "/webkit_bench.py", OVPDF_PROGRAM});
}
BENCHMARK(BM_ReaderPageWebKit)->Iterations(1)->Unit(benchmark::kSecond);

// Page turns while the thumbnail panel loads its batches against turns with the panel closed, and
// how long each turn waited behind a thumbnail batch (one worker serves both); no ratio.
void BM_ReaderPageTurnsWhileThumbnailsLoad(benchmark::State& state) {
    setenv("OVPDF_BRIDGE_HOST", OVPDF_BRIDGE_HOST_PROGRAM, 1);
    RunPageScript(state, {"node", kPageDir + "/thumbs-turn.mjs"});
}
BENCHMARK(BM_ReaderPageTurnsWhileThumbnailsLoad)->Iterations(1)->Unit(benchmark::kSecond);

// Print preparation on a 113-page manual: ours from Ctrl+P to the real window's print dialog (and
// the page's own path, for a host without one, to its print call), beside pdf.js drawing every page
// at 150 dpi as its viewer does before it prints; ratio = ours / pdf.js.
void BM_ReaderPrintPrepare(benchmark::State& state) {
    setenv("OVPDF_BRIDGE_HOST", OVPDF_BRIDGE_HOST_PROGRAM, 1);
    setenv("OVPDF_PROGRAM", OVPDF_PROGRAM, 1);
    RunPageScript(state, {"node", kPageDir + "/print_prepare.mjs"});
}
BENCHMARK(BM_ReaderPrintPrepare)->Iterations(1)->Unit(benchmark::kSecond);

// The stage's operations (layout, zoom, fit, colour mode, rotation, redraw, tab switch) on the
// 2,415-page R reference manual; each figure is the page's own time for one operation, no ratio.
void BM_ReaderStageOperations(benchmark::State& state) {
    setenv("OVPDF_BRIDGE_HOST", OVPDF_BRIDGE_HOST_PROGRAM, 1);
    RunPageScript(state, {"node", kPageDir + "/stage_ops.mjs"});
}
BENCHMARK(BM_ReaderStageOperations)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
