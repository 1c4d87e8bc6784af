// UTF-8 paths as text (file name, folder part, extension, stem, join, normalisation, the safety
// test for archive member paths) and the folders the system keeps its data in. Both '/' and '\'
// are separators in every textual operation, since documents and archives carry Windows paths.
// Only the folder queries look at the system; nothing here touches the disk.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

// Data folders. Each ends in a separator, or is empty when it cannot be found.
VString VGetAppDataDir();       // the roaming (configuration) folder, or the override
VString VGetLocalAppDataDir();  // the local (data) folder, or the override
VString VGetExeDir();           // the running executable's folder
VString VGetTempDir();          // the temporary folder
// Redirects both application-data folders (tests and the self-test). Null or "" clears it;
// a path of 1024 bytes or more is refused and the earlier override stays. Not locked: set it
// only while no other thread asks for the folders.
[[nodiscard]] bool VSetAppDataDirOverride(const char* path);

VString VPathFileName(const VString& path);
VString VPathDirName(const VString& path);
VString VPathExtension(const VString& path);
VString VPathStem(const VString& path);
VString VPathJoin(const VString& base, const VString& name);
VString VPathNormalize(const VString& path);
// True only for a path that stays inside the folder it is relative to and names no device.
bool VIsSafeRelativePath(const VString& path);
bool VCheckPathComponents(const char* text, int32_t length, bool allowDotDot);
bool VIsReservedDeviceName(const char* component, int32_t length);
