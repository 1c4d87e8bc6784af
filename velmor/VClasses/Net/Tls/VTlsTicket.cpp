/*
 * Empties and duplicates tickets; CopyFrom leaves the source's secret in place, so whoever moves a
 * ticket must clear the source.
 */
#include "Net/Tls/VTlsTicket.h"

#include "Base/Memory/VMemory.h"

#include <cstring>

void VTlsTicket::Clear() {
    // VSecureZero rather than memset, which a compiler may drop for memory about to die.
    VSecureZero(secret, sizeof secret);
    key.Reset();
    ticket.Reset();
    secretLength = 0;
    cipherSuite = 0;
    lifetime = 0;
    ageAdd = 0;
    issued = 0;
}

void VTlsTicket::CopyFrom(const VTlsTicket& other) {
    if (&other == this) return;
    key = other.key;
    ticket = other.ticket;
    std::memcpy(secret, other.secret, sizeof secret);
    secretLength = other.secretLength;
    cipherSuite = other.cipherSuite;
    lifetime = other.lifetime;
    ageAdd = other.ageAdd;
    issued = other.issued;
}
