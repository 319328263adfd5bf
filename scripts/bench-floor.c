// SPDX-License-Identifier: Apache-2.0
// The floor the benchmark compares the agent's init with: the least a
// program can do to send the agent's release request and read the answer.
// One POST of a file's bytes over a plain socket, or over TLS with the
// system's libssl (verifying the server's certificate against CA_FILE and
// its IP address), then the answer read to the end; exits 0 once an HTTP
// answer has come (whatever its status, as for the curl baseline).
//
//   bench-floor IP PORT PATH BODY_FILE [CA_FILE]
//
// Built and run by scripts/bench.py; not part of the agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char body[1 << 16];
static char request[(1 << 16) + 1024];
static char answer[1 << 16];

static int fail(const char* what) {
  fprintf(stderr, "bench-floor: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 1;
}

static int connect_to(const char* ip, int port) {
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return -1;
  return fd;
}

static int answered(const char* head, size_t size) { return size > 12 && strncmp(head, "HTTP/1.", 7) == 0; }

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return fail("usage: bench-floor IP PORT PATH BODY_FILE [CA_FILE]");
  FILE* file = fopen(argv[4], "rb");
  if (file == NULL) return fail("cannot open the body file");
  size_t body_size = fread(body, 1, sizeof body, file);
  fclose(file);
  int length = snprintf(request, sizeof request - body_size,
                        "POST %s HTTP/1.1\r\nHost: %s:%s\r\nContent-Type: application/json\r\n"
                        "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                        argv[3], argv[1], argv[2], body_size);
  memcpy(request + length, body, body_size);
  size_t request_size = (size_t)length + body_size;

  int fd = connect_to(argv[1], atoi(argv[2]));
  if (fd < 0) return fail("cannot connect");
  size_t received = 0;
  if (argc == 5) {
    if (write(fd, request, request_size) != (ssize_t)request_size) return fail("write");
    ssize_t n;
    while ((n = read(fd, answer + received, sizeof answer - received)) > 0) received += (size_t)n;
  } else {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == NULL || SSL_CTX_load_verify_locations(context, argv[5], NULL) != 1) return fail("CA file");
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
    SSL* ssl = SSL_new(context);
    if (ssl == NULL || SSL_set_fd(ssl, fd) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), argv[1]) != 1 || SSL_connect(ssl) != 1) {
      return fail("TLS handshake");
    }
    if (SSL_write(ssl, request, (int)request_size) != (int)request_size) return fail("SSL_write");
    int n;
    while ((n = SSL_read(ssl, answer + received, (int)(sizeof answer - received))) > 0) received += (size_t)n;
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
  close(fd);
  return answered(answer, received) ? 0 : fail("no HTTP answer");
}
