// The AV1 fixture streams of tests/fixtures/av1: their names (one per reference trace), the
// stream file of a name, and the first temporal unit of a stream; and the digest of generated
// table lists that the table tests pin; decoded frames, the reference decoders' Y4M output and
// the first difference of two frames.
#pragma once

#include "File/Image/Av1/VAv1Picture.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct VAv1DecoderState;

namespace av1test {

struct StateFree {
    void operator()(VAv1DecoderState* s) const;
};
using StatePtr = std::unique_ptr<VAv1DecoderState, StateFree>;
// A one-tile 8-bit 4:2:0 frame of w x h luma samples with screen-content tools (and intra block
// copy when intraBc), its arrays made and its CDFs at the defaults; null when allocation fails.
[[nodiscard]] StatePtr MakeScreenState(int w, int h, int planes, bool intraBc);

// The names of the fixtures in dir that have a trace, sorted.
[[nodiscard]] std::vector<std::string> FixtureNames(const std::string& dir);
// The stream file of a fixture: <name>.ivf, or <name>.obu when there is no IVF file.
[[nodiscard]] std::string FixtureStreamPath(const std::string& dir, const std::string& name);
// The first temporal unit of an IVF file, or the whole of a low-overhead OBU file; empty when
// the file cannot be read or is cut short.
[[nodiscard]] std::vector<uint8_t> FirstTemporalUnit(const std::string& path);

// One decoded frame: up to three planes of samples, rows tightly packed.
struct Frame {
    int width[3] = {};
    int height[3] = {};
    int planes = 0;
    int bitDepth = 8;
    bool superres = false;
    std::vector<uint16_t> samples[3];
};

// A picture of the public entry in the same form.
[[nodiscard]] Frame FrameFromPicture(const VAv1Picture& picture);
// The first frame of a Y4M file written by a reference decoder; false with error set when the
// file is missing or cut short.
[[nodiscard]] bool ReadY4m(const std::string& y4m, Frame& out, std::string& error);
// Runs a reference decoder's command, which writes the Y4M file y4m, and reads its first frame.
[[nodiscard]] bool ReferenceFrame(const std::vector<std::string>& command, const std::string& y4m, Frame& out,
                                  std::string& error);
// The first differing sample of two frames as text; empty when they are equal.
[[nodiscard]] std::string FrameDifference(const Frame& ours, const Frame& ref);

// The SHA-256 (lower-case hex) over the values of a generated table list, each as a
// little-endian 16-bit word, as scripts/gen_av1_tables.py prints it; values gets their count.
[[nodiscard]] std::string TableDigest(const std::vector<uint8_t>& words);
template <class Ref, size_t N> [[nodiscard]] std::string TableListDigest(const Ref (&list)[N], int& values) {
    std::vector<uint8_t> words;
    values = 0;
    for (const Ref& t : list) {
        for (int i = 0; i < t.count; ++i) {
            int v;
            if (t.width == 1) {
                v = t.isSigned ? int(static_cast<const int8_t*>(t.values)[i])
                               : int(static_cast<const uint8_t*>(t.values)[i]);
            } else {
                v = t.isSigned ? int(static_cast<const int16_t*>(t.values)[i])
                               : int(static_cast<const uint16_t*>(t.values)[i]);
            }
            words.push_back(uint8_t(v));
            words.push_back(uint8_t(v >> 8));
        }
        values += t.count;
    }
    return TableDigest(words);
}

}  // namespace av1test
