// A scripted BinkP answering node for the TLS benchmark: serves one session
// on 127.0.0.1:PORT, offering TLS (switched in band on the caller's M_NUL
// "TLS"), accepting any password, sending SEND (unless "-") and storing what
// it receives in INBOX. Prints "ready" once it listens.
//
//   binkp_tls_hub PORT CERT KEY INBOX SEND
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int fd = -1;
SSL* ssl = nullptr;
std::string inbuf;  // received, not yet parsed
size_t inpos = 0;

bool WriteAll(const std::string& bytes) {
  if (ssl != nullptr) {
    if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0)
      return false;
    return BIO_flush(SSL_get_wbio(ssl)) > 0;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes at least `n` unparsed bytes available.
bool Fill(size_t n) {
  if (inpos > (1 << 20)) {
    inbuf.erase(0, inpos);
    inpos = 0;
  }
  char buf[65536];
  while (inbuf.size() - inpos < n) {
    const int got = ssl != nullptr
                        ? SSL_read(ssl, buf, sizeof buf)
                        : static_cast<int>(recv(fd, buf, sizeof buf, 0));
    if (got <= 0) return false;
    inbuf.append(buf, static_cast<size_t>(got));
  }
  return true;
}

// One frame: code (255 for data) and body.
bool ReadFrame(int* code, std::string* body) {
  if (!Fill(2)) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(inbuf.data() + inpos);
  const size_t len = (h[0] & 0x7f) * 256u + h[1];
  const bool command = h[0] & 0x80;
  if (!Fill(2 + len)) return false;
  body->assign(inbuf, inpos + 2, len);
  inpos += 2 + len;
  *code = 255;
  if (command) {
    if (body->empty()) return false;
    *code = static_cast<unsigned char>((*body)[0]);
    body->erase(0, 1);
  }
  return true;
}

std::string Header(size_t len, bool command) {
  std::string h(2, '\0');
  h[0] = static_cast<char>((command ? 0x80 : 0) | (len >> 8));
  h[1] = static_cast<char>(len & 0xff);
  return h;
}

bool Command(int code, const std::string& arg) {
  return WriteAll(Header(arg.size() + 1, true) + static_cast<char>(code) + arg);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT CERT KEY INBOX SEND\n", argv[0]);
    return 2;
  }
  const std::string inbox = argv[4], send_path = argv[5];
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "cannot load the certificate\n");
    return 1;
  }

  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(lfd, 1) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  fd = accept(lfd, nullptr, nullptr);
  close(lfd);
  if (fd < 0) return 1;
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  Command(0, "SYS bench hub");
  Command(0, "OPT CRAM-MD5-0123456789abcdef TLS");
  Command(1, "2:5020/1234@fidonet");
  int code;
  std::string body;
  for (;;) {
    if (!ReadFrame(&code, &body) || code == 7) return 1;
    if (code == 0 && body == "TLS") {
      Command(0, "TLS");
      ssl = SSL_new(ctx);
      BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
      BIO* buf = BIO_new(BIO_f_buffer());
      BIO_set_write_buffer_size(buf, 65536);
      BIO_up_ref(sock);
      SSL_set_bio(ssl, sock, BIO_push(buf, sock));
      if (SSL_accept(ssl) != 1) return 1;
      inbuf.erase(0, inpos);
      inpos = 0;
    } else if (code == 2) {
      Command(4, "secure");
      break;
    }
  }

  bool our_eob = false, their_eob = false;
  if (send_path != "-") {
    std::ifstream in(send_path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const long long size = in.tellg();
    in.seekg(0);
    Command(3, "big.bin " + std::to_string(size) + " 1700000000 0");
    std::vector<char> chunk(32767);
    for (;;) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const size_t n = static_cast<size_t>(in.gcount());
      if (!WriteAll(Header(n, false) + std::string(chunk.data(), n))) return 1;
      if (n < chunk.size()) break;
    }
  } else {
    Command(5, "");
    our_eob = true;
  }
  std::ofstream out;
  long long left = 0;
  std::string got_args;
  while (!(our_eob && their_eob)) {
    if (!ReadFrame(&code, &body)) return 1;
    if (code == 3) {  // name size time offset
      std::istringstream words(body);
      std::string name, size, time;
      words >> name >> size >> time;
      out.open(inbox + "/" + name, std::ios::binary | std::ios::trunc);
      left = std::stoll(size);
      got_args = name + " " + size + " " + time;
    } else if (code == 255 && out.is_open()) {
      out.write(body.data(), static_cast<std::streamsize>(body.size()));
      left -= static_cast<long long>(body.size());
      if (left == 0) {
        out.close();
        Command(6, got_args);
      }
    } else if (code == 6) {
      Command(5, "");
      our_eob = true;
    } else if (code == 5) {
      their_eob = true;
    } else if (code == 7) {
      return 1;
    }
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    BIO_flush(SSL_get_wbio(ssl));
    SSL_free(ssl);
  }
  close(fd);
  SSL_CTX_free(ctx);
  return 0;
}
