// SPDX-License-Identifier: Apache-2.0
// Owners for libcurl handles, and the one-time global set-up of libcurl.
#pragma once

#include <openssl/crypto.h>

#include <cstring>

#include <curl/curl.h>

#include "crypto/unique_handle.h"

namespace tavrik::base {

// Runs curl_global_init once per process (thread-safe); every user of
// libcurl calls it before making a handle. libcurl's memory is wiped before
// it is freed.
void EnsureCurlInitialized();

// Header lines may carry credentials (a bearer token): they are wiped
// before the list is freed.
inline void FreeWipedSlist(curl_slist* list) {
  for (curl_slist* item = list; item != nullptr; item = item->next) {
    if (item->data != nullptr) OPENSSL_cleanse(item->data, std::strlen(item->data));
  }
  curl_slist_free_all(list);
}

using CurlEasyPtr = UniqueHandle<CURL, curl_easy_cleanup>;
using CurlMultiPtr = UniqueHandle<CURLM, curl_multi_cleanup>;
using CurlSlistPtr = UniqueHandle<curl_slist, FreeWipedSlist>;
using CurlUrlPtr = UniqueHandle<CURLU, curl_url_cleanup>;
using CurlStringPtr = UniqueHandle<char, curl_free>;

}  // namespace tavrik::base
