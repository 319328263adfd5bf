// Owners for libcurl handles, and the one-time global set-up of libcurl.
#pragma once

#include <openssl/crypto.h>

#include <cstring>

#include <curl/curl.h>

#include <memory>

namespace tavrik::base {

// Runs curl_global_init once per process (thread-safe); every user of
// libcurl calls it before making a handle. libcurl's memory is wiped before
// it is freed.
void EnsureCurlInitialized();

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
// Header lines may carry credentials (a bearer token): they are wiped
// before the list is freed.
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      if (item->data != nullptr) OPENSSL_cleanse(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list);
  }
};
struct CurlURLDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlURLPtr = std::unique_ptr<CURLU, CurlURLDeleter>;
using CurlStringPtr = std::unique_ptr<char, CurlStringDeleter>;

}  // namespace tavrik::base
