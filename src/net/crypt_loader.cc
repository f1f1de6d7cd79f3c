#include "net/crypt_loader.h"

#if WAVECALL_TLS
#include <dlfcn.h>

#include "net/tls_functions.h"
#endif

namespace wavecall {

bool IsCryptLoaded = WAVECALL_TLS != 0;

#if WAVECALL_TLS

TlsFunctions tls_functions;

namespace {

// OpenSSL 3, by the name its programs are linked against.
constexpr char kTlsLibrary[] = "libssl.so.3";

// Loads the library and fills the table; false, with the library unloaded
// again, when it is missing or lacks a function.
bool LoadTlsFunctions() {
  void* library = ::dlopen(kTlsLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  bool complete = true;
  // A function of libcrypto is found through libssl, which needs it.
#define WAVECALL_TLS_LOAD(name)                                                \
  tls_functions.name =                                                         \
      reinterpret_cast<decltype(tls_functions.name)>(::dlsym(library, #name)); \
  complete = complete && tls_functions.name != nullptr;
  WAVECALL_TLS_FUNCTIONS(WAVECALL_TLS_LOAD)
#undef WAVECALL_TLS_LOAD
  if (complete) return true;
  tls_functions = TlsFunctions{};
  ::dlclose(library);
  return false;
}

bool InitialiseTls() {
  return LoadTlsFunctions() &&
         OPENSSL_init_ssl(
             OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
             nullptr) == 1;
}

}  // namespace

bool LoadCryptLib() {
  static const bool initialised = InitialiseTls();
  if (!initialised) IsCryptLoaded = false;
  return IsCryptLoaded;
}

std::string GetCryptError(ssl_st* Session) {
  (void)Session;  // the errors are kept per thread, not per session
  if (!IsCryptLoaded || tls_functions.ERR_get_error == nullptr) return "";
  std::string text;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

#else  // without TLS

bool LoadCryptLib() { return false; }

std::string GetCryptError(ssl_st* /*Session*/) { return ""; }

#endif

}  // namespace wavecall
