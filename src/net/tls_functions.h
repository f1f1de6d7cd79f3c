/*
 * Turns one list of OpenSSL names into a struct of function pointers, then defines a function-like
 * macro for each name, so that ordinary call syntax reaches the library through the shared
 * tls_functions object. A call such as SSL_new(ctx) becomes ::wavecall::tls_functions.SSL_new(ctx)
 * in the preprocessor, with the arguments unchanged. The pointers start out null, so the table has
 * to be filled before the first call. The list and the macros must be kept in step: a macro
 * without an entry names a member that does not exist, while an entry without a macro leaves its
 * calls bound to the library's own symbol.
 */
#ifndef WAVECALL_NET_TLS_FUNCTIONS_H_
#define WAVECALL_NET_TLS_FUNCTIONS_H_

// The TLS library's functions, as the loader and the TLS socket call them:
// through a table that LoadCryptLib fills when it loads the library, the
// first time a TLS session is about to start. The program is not linked
// against the library, so a run that makes no TLS session never loads it.
//
// Each function the two use is named once in WAVECALL_TLS_FUNCTIONS, and a
// macro of its name sends its calls (the library's own macros over them
// included) through the table. Only crypt_loader.cc and socket_ssl.cc
// include this header, after every other header.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// X(name) for every function of the table.
#define WAVECALL_TLS_FUNCTIONS(X)  \
  X(BIO_clear_flags)               \
  X(BIO_ctrl)                      \
  X(BIO_f_buffer)                  \
  X(BIO_free)                      \
  X(BIO_get_data)                  \
  X(BIO_get_new_index)             \
  X(BIO_int_ctrl)                  \
  X(BIO_meth_new)                  \
  X(BIO_meth_set_ctrl)             \
  X(BIO_meth_set_destroy)          \
  X(BIO_meth_set_read)             \
  X(BIO_meth_set_write)            \
  X(BIO_new)                       \
  X(BIO_push)                      \
  X(BIO_set_data)                  \
  X(BIO_set_flags)                 \
  X(BIO_set_init)                  \
  X(BIO_test_flags)                \
  X(BIO_up_ref)                    \
  X(ERR_clear_error)               \
  X(ERR_error_string_n)            \
  X(ERR_get_error)                 \
  X(EVP_sha256)                    \
  X(OPENSSL_init_ssl)              \
  X(SSL_CTX_free)                  \
  X(SSL_CTX_load_verify_dir)       \
  X(SSL_CTX_load_verify_file)      \
  X(SSL_CTX_new)                   \
  X(SSL_connect)                   \
  X(SSL_ctrl)                      \
  X(SSL_free)                      \
  X(SSL_get0_param)                \
  X(SSL_get1_peer_certificate)     \
  X(SSL_get_error)                 \
  X(SSL_get_rbio)                  \
  X(SSL_get_verify_result)         \
  X(SSL_get_wbio)                  \
  X(SSL_has_pending)               \
  X(SSL_new)                       \
  X(SSL_read)                      \
  X(SSL_set1_host)                 \
  X(SSL_set_bio)                   \
  X(SSL_set_ciphersuites)          \
  X(SSL_set_read_ahead)            \
  X(SSL_set_verify)                \
  X(SSL_shutdown)                  \
  X(SSL_write)                     \
  X(TLS_client_method)             \
  X(X509_VERIFY_PARAM_set1_ip_asc) \
  X(X509_digest)                   \
  X(X509_free)                     \
  X(X509_get_default_cert_dir)     \
  X(X509_get_default_cert_dir_env) \
  X(X509_get_default_cert_file_env)

namespace wavecall {

// The entry points, valid while LoadCryptLib has returned true.
struct TlsFunctions {
// The type comes from OpenSSL's own prototype: SSL_free, for one, becomes a pointer to a function
// taking SSL* and returning void, so a changed signature is caught at compile time. The operand of
// decltype is not evaluated, so taking the address here creates no link dependency. The leading ::
// selects the global function rather than the member of the same name.
#define WAVECALL_TLS_ENTRY(name) decltype(&::name) name = nullptr;
  WAVECALL_TLS_FUNCTIONS(WAVECALL_TLS_ENTRY)
#undef WAVECALL_TLS_ENTRY
};

// Both includers share this one object. Its members are plain pointers, not atomics, so filling
// them must be finished before another thread calls through them.
extern TlsFunctions tls_functions;

}  // namespace wavecall

// A name is replaced only where an opening parenthesis follows it. Passing BIO_clear_flags as a
// bare function pointer would therefore still refer to the library's symbol, and writing
// ::BIO_clear_flags(...) would not compile, since the expansion starts with :: itself. The name
// inside the expansion is not expanded again.
#define BIO_clear_flags(...) \
  ::wavecall::tls_functions.BIO_clear_flags(__VA_ARGS__)
// BIO_flush and BIO_pending are OpenSSL macros over BIO_ctrl, so they need no entries of their
// own.
#define BIO_ctrl(...) ::wavecall::tls_functions.BIO_ctrl(__VA_ARGS__)
#define BIO_f_buffer(...) ::wavecall::tls_functions.BIO_f_buffer(__VA_ARGS__)
#define BIO_free(...) ::wavecall::tls_functions.BIO_free(__VA_ARGS__)
#define BIO_get_data(...) ::wavecall::tls_functions.BIO_get_data(__VA_ARGS__)
#define BIO_get_new_index(...) \
  ::wavecall::tls_functions.BIO_get_new_index(__VA_ARGS__)
#define BIO_int_ctrl(...) ::wavecall::tls_functions.BIO_int_ctrl(__VA_ARGS__)
#define BIO_meth_new(...) ::wavecall::tls_functions.BIO_meth_new(__VA_ARGS__)
#define BIO_meth_set_ctrl(...) \
  ::wavecall::tls_functions.BIO_meth_set_ctrl(__VA_ARGS__)
#define BIO_meth_set_destroy(...) \
  ::wavecall::tls_functions.BIO_meth_set_destroy(__VA_ARGS__)
#define BIO_meth_set_read(...) \
  ::wavecall::tls_functions.BIO_meth_set_read(__VA_ARGS__)
#define BIO_meth_set_write(...) \
  ::wavecall::tls_functions.BIO_meth_set_write(__VA_ARGS__)
#define BIO_new(...) ::wavecall::tls_functions.BIO_new(__VA_ARGS__)
#define BIO_push(...) ::wavecall::tls_functions.BIO_push(__VA_ARGS__)
#define BIO_set_data(...) ::wavecall::tls_functions.BIO_set_data(__VA_ARGS__)
#define BIO_set_flags(...) ::wavecall::tls_functions.BIO_set_flags(__VA_ARGS__)
#define BIO_set_init(...) ::wavecall::tls_functions.BIO_set_init(__VA_ARGS__)
#define BIO_test_flags(...) \
  ::wavecall::tls_functions.BIO_test_flags(__VA_ARGS__)
#define BIO_up_ref(...) ::wavecall::tls_functions.BIO_up_ref(__VA_ARGS__)
// SSL_get_error also consults the calling thread's error queue, so a stale entry left there can
// make a later result look like a failure; the queue has to be empty before the TLS operation.
#define ERR_clear_error(...) \
  ::wavecall::tls_functions.ERR_clear_error(__VA_ARGS__)
#define ERR_error_string_n(...) \
  ::wavecall::tls_functions.ERR_error_string_n(__VA_ARGS__)
#define ERR_get_error(...) ::wavecall::tls_functions.ERR_get_error(__VA_ARGS__)
// With no arguments __VA_ARGS__ is empty, and EVP_sha256() still expands to a valid call.
#define EVP_sha256(...) ::wavecall::tls_functions.EVP_sha256(__VA_ARGS__)
#define OPENSSL_init_ssl(...) \
  ::wavecall::tls_functions.OPENSSL_init_ssl(__VA_ARGS__)
#define SSL_CTX_free(...) ::wavecall::tls_functions.SSL_CTX_free(__VA_ARGS__)
#define SSL_CTX_load_verify_dir(...) \
  ::wavecall::tls_functions.SSL_CTX_load_verify_dir(__VA_ARGS__)
#define SSL_CTX_load_verify_file(...) \
  ::wavecall::tls_functions.SSL_CTX_load_verify_file(__VA_ARGS__)
#define SSL_CTX_new(...) ::wavecall::tls_functions.SSL_CTX_new(__VA_ARGS__)
#define SSL_connect(...) ::wavecall::tls_functions.SSL_connect(__VA_ARGS__)
// SSL_set_tlsext_host_name and similar per-session macros arrive here. Their context counterparts
// use SSL_CTX_ctrl, which needs an entry and a macro before any of them can be used.
#define SSL_ctrl(...) ::wavecall::tls_functions.SSL_ctrl(__VA_ARGS__)
#define SSL_free(...) ::wavecall::tls_functions.SSL_free(__VA_ARGS__)
#define SSL_get0_param(...) \
  ::wavecall::tls_functions.SSL_get0_param(__VA_ARGS__)
// The caller owns the returned reference and releases it with X509_free, whereas the result of
// SSL_get0_param stays with the SSL object.
#define SSL_get1_peer_certificate(...) \
  ::wavecall::tls_functions.SSL_get1_peer_certificate(__VA_ARGS__)
#define SSL_get_error(...) ::wavecall::tls_functions.SSL_get_error(__VA_ARGS__)
// The result is also X509_V_OK when the peer sent no certificate, so it proves nothing without a
// certificate check.
#define SSL_get_verify_result(...) \
  ::wavecall::tls_functions.SSL_get_verify_result(__VA_ARGS__)
#define SSL_get_rbio(...) ::wavecall::tls_functions.SSL_get_rbio(__VA_ARGS__)
#define SSL_get_wbio(...) ::wavecall::tls_functions.SSL_get_wbio(__VA_ARGS__)
#define SSL_has_pending(...) \
  ::wavecall::tls_functions.SSL_has_pending(__VA_ARGS__)
#define SSL_new(...) ::wavecall::tls_functions.SSL_new(__VA_ARGS__)
#define SSL_read(...) ::wavecall::tls_functions.SSL_read(__VA_ARGS__)
#define SSL_set1_host(...) ::wavecall::tls_functions.SSL_set1_host(__VA_ARGS__)
// Ownership of the BIOs passes to the SSL object, so SSL_free releases them too.
#define SSL_set_bio(...) ::wavecall::tls_functions.SSL_set_bio(__VA_ARGS__)
#define SSL_set_ciphersuites(...) \
  ::wavecall::tls_functions.SSL_set_ciphersuites(__VA_ARGS__)
#define SSL_set_read_ahead(...) \
  ::wavecall::tls_functions.SSL_set_read_ahead(__VA_ARGS__)
#define SSL_set_verify(...) \
  ::wavecall::tls_functions.SSL_set_verify(__VA_ARGS__)
#define SSL_shutdown(...) ::wavecall::tls_functions.SSL_shutdown(__VA_ARGS__)
#define SSL_write(...) ::wavecall::tls_functions.SSL_write(__VA_ARGS__)
#define TLS_client_method(...) \
  ::wavecall::tls_functions.TLS_client_method(__VA_ARGS__)
#define X509_VERIFY_PARAM_set1_ip_asc(...) \
  ::wavecall::tls_functions.X509_VERIFY_PARAM_set1_ip_asc(__VA_ARGS__)
#define X509_digest(...) ::wavecall::tls_functions.X509_digest(__VA_ARGS__)
#define X509_free(...) ::wavecall::tls_functions.X509_free(__VA_ARGS__)
#define X509_get_default_cert_dir(...) \
  ::wavecall::tls_functions.X509_get_default_cert_dir(__VA_ARGS__)
#define X509_get_default_cert_dir_env(...) \
  ::wavecall::tls_functions.X509_get_default_cert_dir_env(__VA_ARGS__)
// Gives the name of the environment variable, not its value.
#define X509_get_default_cert_file_env(...) \
  ::wavecall::tls_functions.X509_get_default_cert_file_env(__VA_ARGS__)

#endif  // WAVECALL_NET_TLS_FUNCTIONS_H_
