// A group of one unit's stored records kept as one row of the history file:
// the first record whole (the group's key record), each later one as its
// difference from the record before it, and the lot compressed with zstd
// into one frame that carries a checksum of its content. Records of one
// length (the usual case) are laid out by column: either each byte
// position's differences as bytes (byte columns, where most positions rest
// most rounds), or each moving position's (or 16-bit word's) differences
// packed as the digits of one number (packed columns, where values wander
// every round); record_group.cpp says how. A group of mixed lengths is laid
// out record by record, each one XOR the one before (zero-extended to its
// own length). Every layout ever written is still read. Every record comes
// back byte for byte, with the id and time it was stored under. A body that
// was damaged is found (frame checksum, lengths, count) and said, never
// decoded into wrong records; a damaged group costs its own records only,
// as no group depends on another.
//
// Free functions, no state of their own besides a compression context per
// thread: safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vedahost {

namespace record_group {

struct Entry {
  std::int64_t id = 0;         // the record's row id, kept across compaction
  std::int64_t stored_at = 0;  // calendar seconds
  std::vector<unsigned char> record;
};

// The uncompressed body of `entries` (in their order): a header of ids,
// times and lengths, then the key record and the differences.
std::vector<unsigned char> Serialize(const std::vector<Entry>& entries);

// Serializes and compresses `entries` (at least one) into `body`. Returns an
// empty text or why not.
[[nodiscard]] std::string Encode(const std::vector<Entry>& entries,
                                 std::vector<unsigned char>& body);

// Decompresses, checks and rebuilds every entry of `body` into `out`, in the
// order they were encoded. Returns an empty text or why the body is damaged
// (then `out` is empty).
[[nodiscard]] std::string Decode(const void* body, std::size_t size, std::vector<Entry>& out);

// One record for a row of `records`: a zstd frame (with its content
// checksum) of the record, or, given `base`, its byte-wise differences from
// `base` (modulo 256; bytes past the base's end from 0): the record's length
// (varint), then runs of (zeros skipped, differences that follow, those
// differences) up to that length, then the CRC-32 of the record (4 bytes,
// little-endian). Empty text or why not.
[[nodiscard]] std::string EncodeOne(const std::vector<unsigned char>& record,
                                    const std::vector<unsigned char>* base,
                                    std::vector<unsigned char>& body);
// The record of such a body (with the same `base`); empty text or why the
// body is damaged (then `record` is empty).
[[nodiscard]] std::string DecodeOne(const void* body, std::size_t size,
                                    const std::vector<unsigned char>* base,
                                    std::vector<unsigned char>& record);

}  // namespace record_group

}  // namespace vedahost
