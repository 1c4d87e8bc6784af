#include "Av1Fixtures.h"

#include "Crypto/VSha256.h"
#include "File/Image/Av1/VAv1CdfContext.h"
#include "File/Image/Av1/VAv1DecoderState.h"
#include "support/TestSupport.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace av1test {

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
    s->MiCols = 2 * ((w + 7) >> 3);
    s->MiRows = 2 * ((h + 7) >> 3);
    s->MiRowEnd = s->MiRows;
    s->MiColEnd = s->MiCols;
    if (!VAv1AllocFrameBuffers(*s)) return nullptr;
    VAv1InitDefaultCdfs(*s->FrameCdfs, 100);
    std::memcpy(s->TileCdfs, s->FrameCdfs, sizeof(VAv1CdfContext));
    return s;
}

std::vector<std::string> FixtureNames(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 6 && n.substr(n.size() - 6) == ".trace")
                names.push_back(n.substr(0, n.size() - 6));
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string FixtureStreamPath(const std::string& dir, const std::string& name) {
    const std::string ivf = dir + "/" + name + ".ivf";
    vtest::Bytes probe;
    return vtest::ReadFile(ivf, probe) ? ivf : dir + "/" + name + ".obu";
}

std::vector<uint8_t> FirstTemporalUnit(const std::string& path) {
    vtest::Bytes file;
    if (!vtest::ReadFile(path, file)) return {};
    if (path.size() > 4 && path.substr(path.size() - 4) == ".obu") return file;
    if (file.size() < 32 + 12) return {};
    const size_t headerLength = size_t(file[6] | (file[7] << 8));
    if (headerLength + 12 > file.size()) return {};
    const size_t size = size_t(file[headerLength]) | size_t(file[headerLength + 1]) << 8 |
                        size_t(file[headerLength + 2]) << 16 | size_t(file[headerLength + 3]) << 24;
    const size_t at = headerLength + 12;
    if (size > file.size() - at) return {};
    return std::vector<uint8_t>(file.begin() + long(at), file.begin() + long(at + size));
}

std::string TableDigest(const std::vector<uint8_t>& words) {
    uint8_t digest[32];
    VSha256::Hash(words.data(), words.size(), digest);
    std::string hex;
    for (uint8_t byte : digest) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
    }
    return hex;
}

}  // namespace av1test
