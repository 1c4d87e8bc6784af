// The OS layer in one include: raw file-system calls, environment and locale, clocks and sleep,
// thread names and stack capture, processor features and random bytes.
#pragma once

#include "Base/Platform/VCpu.h"
#include "Base/Platform/VSysClock.h"
#include "Base/Platform/VSysEnv.h"
#include "Base/Platform/VSysFile.h"
#include "Base/Platform/VSysRandom.h"
#include "Base/Platform/VSysThreadName.h"
