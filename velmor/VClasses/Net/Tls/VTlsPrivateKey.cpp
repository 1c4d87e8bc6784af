#include "Net/Tls/VTlsPrivateKey.h"

#include "Base/Memory/VMemory.h"

#include <cstring>

void VTlsPrivateKey::Wipe() { VSecureZero(this, sizeof *this); }

void VTlsPrivateKey::CopyFrom(const VTlsPrivateKey& source) {
    if (&source == this) return;
    Wipe();
    std::memcpy(static_cast<void*>(this), &source, sizeof *this);
}
