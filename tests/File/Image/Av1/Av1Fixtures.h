// The AV1 fixture streams of tests/fixtures/av1: their names (one per reference trace), the
// stream file of a name, and the first temporal unit of a stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace av1test {

// The names of the fixtures in dir that have a trace, sorted.
[[nodiscard]] std::vector<std::string> FixtureNames(const std::string& dir);
// The stream file of a fixture: <name>.ivf, or <name>.obu when there is no IVF file.
[[nodiscard]] std::string FixtureStreamPath(const std::string& dir, const std::string& name);
// The first temporal unit of an IVF file, or the whole of a low-overhead OBU file; empty when
// the file cannot be read or is cut short.
[[nodiscard]] std::vector<uint8_t> FirstTemporalUnit(const std::string& path);

}  // namespace av1test
