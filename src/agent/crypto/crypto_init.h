// SPDX-License-Identifier: Apache-2.0
// The one-time set-up of OpenSSL.
#pragma once

namespace tavrik::base {

// Sets OpenSSL up once per process (thread-safe): reads the system's
// OpenSSL configuration (so operators can still select providers such as
// FIPS there), and registers no exit-time clean-up, which would only spend
// time freeing memory the process is about to give back. error strings are
// loaded on the first error instead (see LoadOpenSslErrorStrings). Call it
// before any other OpenSSL or libcurl call: OpenSSL takes the options of
// its first initialisation.
void EnsureOpenSslInitialized();

// Loads OpenSSL's error texts, once; called before formatting a queued
// error.
void LoadOpenSslErrorStrings();

}  // namespace tavrik::base
