#pragma once
// The file hash both sides of a file offer use: the sender names it in the offer, the receiver
// keeps a download only when the received bytes match it.

#include <cstdint>

// SHA-256 of a whole regular file as 64 lower-case hexadecimal characters into out (65 bytes),
// and its size into *size when size is not null. Reads in pieces of 32768 bytes. False with out
// empty when the file cannot be opened, is not a regular file, a read fails, or it holds more
// than 104857600 bytes.
bool file_sha256(const char* path, char* out, uint64_t* size);
