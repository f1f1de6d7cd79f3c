#ifndef WAVECALL_NET_CRYPT_LOADER_H_
#define WAVECALL_NET_CRYPT_LOADER_H_

#include <string>

struct ssl_st;

namespace wavecall {

// True iff TLS sessions can be made: the TLS library is part of this build
// and has not failed to initialise. Always false in a build without TLS.
// Tests may clear it to take the paths of a system without TLS.
extern bool IsCryptLoaded;

// Initialises the TLS library on its first call; the TLS socket calls it
// when a session is about to start, so runs that make no TLS session never
// pay for it. Returns IsCryptLoaded, cleared when the library cannot be
// initialised. Silent: without TLS the program simply runs without it.
bool LoadCryptLib();

// The TLS library's text for the errors pending on this thread (of the
// last operation on Session); empty when there are none or the library is
// not loaded. Clears the pending errors.
std::string GetCryptError(ssl_st* Session);

}  // namespace wavecall

#endif  // WAVECALL_NET_CRYPT_LOADER_H_
