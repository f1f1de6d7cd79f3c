#include "net/crypt_loader.h"

#include <csignal>

#if WAVECALL_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

namespace wavecall {

bool IsCryptLoaded = false;

namespace {

// Loads the library before main and releases it at exit.
struct CryptLibLifetime {
  CryptLibLifetime() { LoadCryptLib(); }
  ~CryptLibLifetime() { UnloadCryptLib(); }
} crypt_lib_lifetime;

}  // namespace

void LoadCryptLib() {
#if WAVECALL_TLS
  if (OPENSSL_init_ssl(
          OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
          nullptr) != 1)
    return;
  // The TLS layer writes to the socket with plain write calls: a peer that
  // has gone must make them fail, not end the process.
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 &&
      current.sa_handler == SIG_DFL)
    signal(SIGPIPE, SIG_IGN);
  IsCryptLoaded = true;
#endif
}

void UnloadCryptLib() { IsCryptLoaded = false; }

std::string GetCryptError(ssl_st* Session) {
  (void)Session;  // the errors are kept per thread, not per session
  if (!IsCryptLoaded) return "";
  std::string text;
#if WAVECALL_TLS
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
#endif
  return text;
}

}  // namespace wavecall
