#ifndef WAVECALL_NET_CRYPT_LOADER_H_
#define WAVECALL_NET_CRYPT_LOADER_H_

#include <string>

struct ssl_st;

namespace wavecall {

// True iff the TLS library is initialised and TLS sessions can be made. Set
// before main runs; always false in a build without TLS. Tests may clear it
// to take the paths of a system without TLS.
extern bool IsCryptLoaded;

// Initialises the TLS library and sets IsCryptLoaded; run automatically at
// start-up. Silent: without TLS the program simply runs without it.
void LoadCryptLib();
// Releases the library and clears IsCryptLoaded; run automatically at exit.
void UnloadCryptLib();

// The TLS library's text for the errors pending on this thread (of the
// last operation on Session); empty when there are none or the library is
// not loaded. Clears the pending errors.
std::string GetCryptError(ssl_st* Session);

}  // namespace wavecall

#endif  // WAVECALL_NET_CRYPT_LOADER_H_
