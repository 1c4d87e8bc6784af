/*
 * Helpers that bring AV1 test material into comparable forms. A directory listing becomes names, a
 * name becomes a stream path, and a path becomes the bytes of one temporal unit to decode. Decoded
 * pictures and Y4M reference output both end up as a Frame, so FrameDifference can compare them
 * without knowing the source. MakeScreenState fills in a decoder state by hand, with no headers
 * parsed, and its StatePtr releases the buffers along with the state.
 */
#include "Av1Fixtures.h"

#include "Crypto/VSha256.h"
#include "File/Image/Av1/VAv1CdfContext.h"
#include "File/Image/Av1/VAv1DecoderState.h"
#include "support/TestSupport.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace av1test {

// The buffers are reached through the state, so they have to be released before it is deleted.
void StateFree::operator()(VAv1DecoderState* s) const {
    VAv1FreeFrameBuffers(*s);
    delete s;
}

StatePtr MakeScreenState(int w, int h, int planes, bool intraBc) {
    StatePtr s(new VAv1DecoderState());
    s->seq.NumPlanes = uint8_t(planes);
    s->seq.BitDepth = 8;
    s->seq.subsampling_x = s->seq.subsampling_y = 1;
    s->allow_screen_content_tools = 1;
    s->allow_intrabc = intraBc;
    s->FrameWidth = s->UpscaledWidth = w;
    s->FrameHeight = h;
    // Counts 4-sample units, rounded up to whole 8-sample blocks: w = 197 gives 2 * (204 >> 3) =
    // 50.
    s->MiCols = 2 * ((w + 7) >> 3);
    s->MiRows = 2 * ((h + 7) >> 3);
    s->MiRowEnd = s->MiRows;
    s->MiColEnd = s->MiCols;
    // The sizes and tool flags above must be set by now, since the allocation reads them.
    if (!VAv1AllocFrameBuffers(*s)) return nullptr;
    VAv1InitDefaultCdfs(*s->FrameCdfs, 100);
    // The tile starts from the same probabilities as the frame.
    std::memcpy(s->TileCdfs, s->FrameCdfs, sizeof(VAv1CdfContext));
    return s;
}

std::vector<std::string> FixtureNames(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // The length test drops a file called just ".trace", which would give an empty name.
            if (n.size() > 6 && n.substr(n.size() - 6) == ".trace")
                names.push_back(n.substr(0, n.size() - 6));
        }
        closedir(d);
    }
    // readdir promises no order; sorting keeps runs repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string FixtureStreamPath(const std::string& dir, const std::string& name) {
    const std::string ivf = dir + "/" + name + ".ivf";
    vtest::Bytes probe;
    // An unreadable IVF file falls through to the .obu path, which is returned unchecked.
    return vtest::ReadFile(ivf, probe) ? ivf : dir + "/" + name + ".obu";
}

std::vector<uint8_t> FirstTemporalUnit(const std::string& path) {
    vtest::Bytes file;
    if (!vtest::ReadFile(path, file)) return {};
    if (path.size() > 4 && path.substr(path.size() - 4) == ".obu") return file;
    // An IVF file header is 32 bytes and each frame header 12.
    if (file.size() < 32 + 12) return {};
    const size_t headerLength = size_t(file[6] | (file[7] << 8));
    if (headerLength + 12 > file.size()) return {};
    // The frame header opens with a little-endian 32-bit size; its other eight bytes are the
    // timestamp.
    const size_t size = size_t(file[headerLength]) | size_t(file[headerLength + 1]) << 8 |
                        size_t(file[headerLength + 2]) << 16 | size_t(file[headerLength + 3]) << 24;
    const size_t at = headerLength + 12;
    // Comparing with what is left avoids overflow in at + size; the check on headerLength keeps
    // the subtraction from wrapping.
    if (size > file.size() - at) return {};
    return std::vector<uint8_t>(file.begin() + long(at), file.begin() + long(at + size));
}

std::string TableDigest(const std::vector<uint8_t>& words) {
    uint8_t digest[32];
    VSha256::Hash(words.data(), words.size(), digest);
    std::string hex;
    for (uint8_t byte : digest) {
        // High nibble first, so 0x3f becomes "3f".
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
    }
    return hex;
}

Frame FrameFromPicture(const VAv1Picture& picture) {
    Frame f;
    f.planes = picture.mono_chrome ? 1 : 3;
    f.bitDepth = picture.BitDepth;
    for (int p = 0; p < f.planes; ++p) {
        f.width[p] = int(picture.PlaneWidth[p]);
        f.height[p] = int(picture.PlaneHeight[p]);
        // The visible rows only: the picture's rows are PlaneStride samples apart.
        f.samples[p].resize(size_t(f.width[p]) * size_t(f.height[p]));
        // Data() is addressed in bytes and a sample takes two, hence the doubled stride and row
        // length.
        for (int y = 0; y < f.height[p]; ++y)
            std::memcpy(f.samples[p].data() + size_t(y) * size_t(f.width[p]),
                        picture.planes[p].Data() + size_t(y) * picture.PlaneStride[p] * 2,
                        size_t(f.width[p]) * 2);
    }
    return f;
}

bool ReadY4m(const std::string& y4m, Frame& out, std::string& error) {
    vtest::Bytes data;
    if (!vtest::ReadFile(y4m, data)) {
        error = "no reference output";
        return false;
    }
    const std::string text(data.begin(), data.end());
    const size_t headerEnd = text.find('\n');
    // If no newline was found, this search also returns npos, and the test below catches both.
    const size_t frameStart = text.find("FRAME\n", headerEnd);
    if (headerEnd == std::string::npos || frameStart == std::string::npos) {
        error = "unreadable reference output";
        return false;
    }
    const std::string header = text.substr(0, headerEnd);
    int w = 0;
    int h = 0;
    std::string chroma = "420";
    size_t pos = 0;
    // Walks the space-separated header fields by their first letter; for "W64 H48 C420p10" it ends
    // with 64, 48 and "420p10".
    while ((pos = header.find(' ', pos)) != std::string::npos) {
        ++pos;
        if (header[pos] == 'W') w = std::stoi(header.substr(pos + 1));
        if (header[pos] == 'H') h = std::stoi(header.substr(pos + 1));
        if (header[pos] == 'C') chroma = header.substr(pos + 1, header.find(' ', pos) - pos - 1);
    }
    int ssx = 1;
    int ssy = 1;
    out.planes = 3;
    if (chroma.rfind("mono", 0) == 0) {
        out.planes = 1;
    } else if (chroma.rfind("444", 0) == 0) {
        ssx = ssy = 0;
    } else if (chroma.rfind("422", 0) == 0) {
        ssy = 0;
    }
    // Two-byte samples are recognised from names such as "420p10" or "mono12".
    const bool wide = chroma.find("p1") != std::string::npos || chroma.rfind("mono1", 0) == 0;
    size_t at = frameStart + 6;
    for (int p = 0; p < out.planes; ++p) {
        const int px = p ? ssx : 0;
        const int py = p ? ssy : 0;
        // Chroma sizes round up: 5 luma columns make (5 + 1) >> 1 = 3.
        out.width[p] = (w + px) >> px;
        out.height[p] = (h + py) >> py;
        const size_t n = size_t(out.width[p]) * size_t(out.height[p]);
        if (at + n * (wide ? 2 : 1) > data.size()) {
            error = "reference output cut short";
            return false;
        }
        out.samples[p].resize(n);
        for (size_t i = 0; i < n; ++i)
            out.samples[p][i] =
                wide ? uint16_t(data[at + 2 * i] | (data[at + 2 * i + 1] << 8)) : data[at + i];
        at += n * (wide ? 2 : 1);
    }
    return true;
}

bool ReferenceFrame(const std::vector<std::string>& command, const std::string& y4m, Frame& out,
                    std::string& error) {
    const vtest::ToolResult r = vtest::RunTool(command);
    // Checked first so that a file left by an earlier run is not read after a failure.
    if (r.exitCode != 0) {
        error = command[0] + " failed: " + r.err;
        return false;
    }
    return ReadY4m(y4m, out, error);
}

// Compares plane count, then sizes, then samples in raster order; equal sizes make one index valid
// for both frames. bitDepth and superres are not compared.
std::string FrameDifference(const Frame& ours, const Frame& ref) {
    if (ours.planes != ref.planes)
        return "plane count " + std::to_string(ours.planes) + " vs " + std::to_string(ref.planes);
    for (int p = 0; p < ours.planes; ++p) {
        if (ours.width[p] != ref.width[p] || ours.height[p] != ref.height[p]) return "plane size differs";
        for (int y = 0; y < ours.height[p]; ++y) {
            for (int x = 0; x < ours.width[p]; ++x) {
                const size_t i = size_t(y) * size_t(ours.width[p]) + size_t(x);
                if (ours.samples[p][i] != ref.samples[p][i])
                    return "plane " + std::to_string(p) + " (" + std::to_string(x) + ", " +
                           std::to_string(y) + "): " + std::to_string(ours.samples[p][i]) + " vs " +
                           std::to_string(ref.samples[p][i]);
            }
        }
    }
    return "";
}

}  // namespace av1test
