// Whether a server's certificate names the host the client meant to reach. Only the
// subjectAltName extension counts (dNSName entries for names, iPAddress entries for address
// literals); the subject's common name never does, so a certificate without subjectAltName
// matches no host. The host is taken as given: no lower-casing beyond ASCII case folding in the
// comparison, no removal of a trailing dot, no conversion of international names.
#pragma once

#include <cstdint>

// True when an entry of the certificate's first subjectAltName extension matches the host. A
// host in square brackets is an address literal; a wildcard entry "*.rest" stands for exactly one
// non-empty first label and needs at least two labels after it.
[[nodiscard]] bool VX509MatchHost(const uint8_t* der, int32_t length, const uint8_t* host,
                                  int32_t hostLength);

// The content of the GeneralNames SEQUENCE of the first subjectAltName extension.
[[nodiscard]] bool VX509FindSubjectAltNames(const uint8_t* der, int32_t length, const uint8_t** names,
                                            int32_t* namesLength);

// Address literals: dotted IPv4 (four decimal parts, leading zeros allowed and read as decimal)
// into 4 bytes, IPv6 (with "::" and a dotted IPv4 tail, no zone) into 16 bytes.
[[nodiscard]] bool VX509ParseIpv4(const uint8_t* text, int32_t length, uint8_t* out);
[[nodiscard]] bool VX509ParseIpv6(const uint8_t* text, int32_t length, uint8_t* out);
