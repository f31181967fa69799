// Randomness from OpenSSL's generator, the library's one source of unpredictable values (ICE
// credentials, SSRCs, UUIDs, session ids).
#pragma once

#include <cstdint>
#include <string>

namespace lumeric {

// A version-4 UUID text (lower case, 36 characters).
std::string CreateRandomUuid();
// `length` characters from the ICE character set (letters, digits, '+', '/').
std::string CreateRandomIceString(size_t length);
uint32_t CreateRandomNonZeroId();
uint64_t CreateRandomId64();

// The process-wide SSL layer. Both succeed on OpenSSL 3 (it initialises itself); kept so that
// callers can count start-up and clean-up.
bool InitializeSSL();
bool CleanupSSL();

}  // namespace lumeric
