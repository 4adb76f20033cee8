#pragma once
// The per-user key store: one PKCS#8 PEM file per container name in
// ${XDG_CONFIG_HOME:-~/.config}/ORLIX-Deru/keys (folder 0700, files 0600), outside the data
// folder so that deleting the data folder keeps the identity. A key is made once and never
// written anywhere else; nothing here logs or prints key material.

#include <cstddef>

#include "core/ossl.h"

// The key store folder. False with out empty when no home folder is known or the path does not
// fit cap.
bool keystore_folder(char* out, size_t cap);

// The key file of a container. Container names come from files other users or programs may
// write, so a name that is not a plain file name ([A-Za-z0-9._-], not starting with '.', at most
// 200 bytes) is stored under "x-" followed by the SHA-256 hex of the name; the path never
// leaves the key store folder.
bool keystore_key_path(const char* container, char* out, size_t cap);

// Opens the container's key, making a new RSA-2048 key when the container has none. A key file
// that exists but cannot be read or is not an RSA key is an error and is left untouched (it may
// be the only copy of an identity). Null on failure with an errno value or OpenSSL error code in
// *error.
EvpPkeyPtr keystore_open(const char* container, unsigned long* error);
