// SPDX-License-Identifier: Apache-2.0
// Keeps a module library well-formed while its folder is still empty.
