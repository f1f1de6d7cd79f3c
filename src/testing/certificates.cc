/*
 * Makes short-lived test certificates by running the openssl command and naming its output files
 * after a common base path. A self-signed certificate takes one command; a signed one takes a
 * request, an extension file and a signing step with the test CA. The CA is made on demand and
 * then shared by all certificates of the same object through its directory.
 */
#include "testing/certificates.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

#include "testing/process.h"

namespace wavecall::testing {
namespace {

constexpr char kOpenssl[] = "/usr/bin/openssl";

// Runs the openssl command with `args`; returns its standard output.
std::string Openssl(std::vector<std::string> args) {
  // The program path goes in front, so args[1] in the failure message is the openssl subcommand.
  args.insert(args.begin(), kOpenssl);
  const ProcessResult r = RunProcess(args);
  EXPECT_EQ(r.exit_code, 0) << args[1] << ": " << r.err;
  return r.out;
}

// The arguments of "openssl req" that make a new key without a passphrase.
std::vector<std::string> NewKeyRequest(const std::string& base,
                                       const std::string& subject) {
  return {"req",
          "-newkey",
          "ec",
          "-pkeyopt",
          "ec_paramgen_curve:prime256v1",
          "-nodes",
          "-subj",
          "/CN=" + subject,
          "-keyout",
          base + ".key"};
}

}  // namespace

std::string Certificates::SelfSigned(const std::string& name) {
  std::string base = dir_.path() + name;
  std::vector<std::string> args = NewKeyRequest(base, name);
  args.insert(args.end(), {"-x509", "-days", "2", "-out", base + ".crt"});
  Openssl(args);
  return base;
}

std::string Certificates::ca() {
  const std::string base = dir_.path() + "ca";
  // The file itself marks the CA as made; making it again would replace the key behind
  // certificates already signed.
  if (Exists(base + ".crt")) return base + ".crt";
  std::vector<std::string> args = NewKeyRequest(base, "Test CA");
  args.insert(
      args.end(),
      {"-x509", "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign", "-out", base + ".crt"});
  Openssl(args);
  return base + ".crt";
}

std::string Certificates::Signed(const std::string& name,
                                 const std::string& host) {
  std::string base = dir_.path() + name;
  // This call has to come before the signing step, which reads the ca.key it leaves in the
  // directory.
  const std::string ca_cert = ca();
  std::vector<std::string> args = NewKeyRequest(base, host);
  args.insert(args.end(), {"-out", base + ".csr"});
  Openssl(args);
  // The request carries no alternative name, so the signing step gets it from this file.
  WriteFile(base + ".ext", "subjectAltName=DNS:" + host + "\n");
  Openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca_cert, "-CAkey",
           dir_.path() + "ca.key", "-CAcreateserial", "-days", "2", "-extfile",
           base + ".ext", "-out", base + ".crt"});
  return base;
}

std::string Certificates::Fingerprint(const std::string& base) {
  const std::string shown = Openssl(
      {"x509", "-noout", "-fingerprint", "-sha256", "-in", base + ".crt"});
  std::string out;
  // The label before "=" also contains hex digits, so it is cut off first; "AB:CD" after it
  // becomes "abcd".
  for (const char c : shown.substr(shown.find('=') + 1)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isxdigit(u)) out += static_cast<char>(std::tolower(u));
  }
  return out;
}

}  // namespace wavecall::testing
