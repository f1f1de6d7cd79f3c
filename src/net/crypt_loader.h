#ifndef WAVECALL_NET_CRYPT_LOADER_H_
#define WAVECALL_NET_CRYPT_LOADER_H_

#include <string>

struct ssl_st;

namespace wavecall {

// True iff TLS sessions can be made: this build has TLS and the library has
// not failed to load. Always false in a build without TLS.
// Tests may clear it to take the paths of a system without TLS.
extern bool IsCryptLoaded;

// Loads and initialises the TLS library (libssl of OpenSSL 3) on its first
// call; the BinkP poll calls it for a link that may use TLS, so runs that
// make no TLS session never load it. Returns IsCryptLoaded, cleared when
// the library is missing, lacks a function or cannot be initialised.
// Silent: without TLS the program simply runs without it.
bool LoadCryptLib();

// The TLS library's text for the errors pending on this thread (of the
// last operation on Session); empty when there are none or the library is
// not loaded. Clears the pending errors.
std::string GetCryptError(ssl_st* Session);

}  // namespace wavecall

#endif  // WAVECALL_NET_CRYPT_LOADER_H_
