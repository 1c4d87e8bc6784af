// What a certificate may do in a server's chain, read from its extensions: may it be the server's
// own certificate, may it issue the certificate below it, and do the names of the server's
// certificate lie inside the name constraints an issuing CA carries. Extensions are walked afresh
// on every call and never stored; a fixed list of extensions may be marked critical, every other
// critical extension refuses the certificate.
#pragma once

#include <cstdint>

// True when the certificate may be the server's certificate of a chain of `chainCount`. A CA
// certificate passes only alone, self-issued and self-signed.
[[nodiscard]] bool VX509CheckLeafRules(const uint8_t* der, int32_t length, int32_t chainCount);

// True when the certificate may issue one that has `depth` CA certificates below it, for the
// key purpose id-kp-`purpose` (1.3.6.1.5.5.7.3.purpose). basicConstraints with cA TRUE is required.
[[nodiscard]] bool VX509CheckCaRules(const uint8_t* der, int32_t length, int32_t depth, uint8_t purpose);

// True when the CA certificate carries no nameConstraints, or when every dNSName and iPAddress of
// the leaf's subjectAltName lies in one of its permitted subtrees of that form (when it lists
// any) and in none of its excluded ones (RFC 5280 4.2.1.10). Other name forms are not looked at;
// constraints that do not parse refuse.
[[nodiscard]] bool VX509CheckNameConstraints(const uint8_t* caDer, int32_t caLength, const uint8_t* leafDer,
                                             int32_t leafLength);
