#include "net/crypt_loader.h"

#if WAVECALL_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

namespace wavecall {

bool IsCryptLoaded = WAVECALL_TLS != 0;

bool LoadCryptLib() {
#if WAVECALL_TLS
  static const bool initialised =
      OPENSSL_init_ssl(
          OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
          nullptr) == 1;
  if (!initialised) IsCryptLoaded = false;
#endif
  return IsCryptLoaded;
}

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
