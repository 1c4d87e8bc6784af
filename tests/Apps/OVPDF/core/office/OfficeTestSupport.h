// Shared pieces of the office writer tests: the parts of a package by name.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Data/Archive/VZipFile.h"

#include <map>
#include <string>

namespace officetest {

// The parts of an OOXML package (a ZIP archive), by part name.
inline std::map<std::string, std::string> Parts(const VByteBuffer& package) {
    std::map<std::string, std::string> parts;
    VZipIndex index;
    if (!index.Open(package.Data(), uint32_t(package.Size()))) return parts;
    for (int32_t i = 0; i < index.Count(); ++i) {
        VZipEntry info;
        if (!index.GetEntry(i, &info)) continue;
        bool ok = false;
        const VByteBuffer data = index.ExtractEntry(i, nullptr, &ok, nullptr);
        parts[std::string(info.name.Data(), size_t(info.name.Length()))] =
            std::string(reinterpret_cast<const char*>(data.Data()), data.Size());
    }
    return parts;
}

}  // namespace officetest
