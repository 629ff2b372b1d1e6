#include "runner/store/record_group.h"

#include <zstd.h>

#include <memory>

namespace record_group {

namespace {

// The first byte of every body. Row by row: each record after the key is its
// XOR with the one before. By column (all records of one length, the usual
// case): the key record, then for each byte position the differences
// (modulo 256) of that byte from one record to the next, so that the
// positions that do not move make one long run of zeros and a value that
// drifts by one gives the same small number again and again.
constexpr unsigned char kByRow = 1;
constexpr unsigned char kByColumn = 2;
// zstd's level for the groups: the difference from 9 in size is small on
// these bodies, the difference in time is not (bench/history_bench).
constexpr int kLevel = 3;
// No body of a sane group decompresses to more than this.
constexpr unsigned long long kMaxRaw = 64ULL << 20;
constexpr std::size_t kMaxRecord = 1 << 20;

void PutVarint(std::vector<unsigned char>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<unsigned char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<unsigned char>(v));
}

std::uint64_t Zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t Unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Reads through a decompressed body; every read is bounds-checked.
class Cursor {
 public:
  Cursor(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  bool Varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= size_) return false;
      const unsigned char b = data_[at_++];
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  const unsigned char* Take(std::size_t n) {
    if (size_ - at_ < n) return nullptr;
    const unsigned char* p = data_ + at_;
    at_ += n;
    return p;
  }
  bool AtEnd() const { return at_ == size_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct FreeCctx {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDctx {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

ZSTD_CCtx* Compressor() {
  thread_local std::unique_ptr<ZSTD_CCtx, FreeCctx> cctx = [] {
    std::unique_ptr<ZSTD_CCtx, FreeCctx> c(ZSTD_createCCtx());
    if (c) {
      ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, kLevel);
      ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1);
    }
    return c;
  }();
  return cctx.get();
}

ZSTD_DCtx* Decompressor() {
  thread_local std::unique_ptr<ZSTD_DCtx, FreeDctx> dctx(ZSTD_createDCtx());
  return dctx.get();
}

}  // namespace

std::vector<unsigned char> Serialize(const std::vector<Entry>& entries) {
  std::size_t total = 16;
  for (const Entry& e : entries) total += e.record.size() + 8;
  bool same_length = true;
  for (const Entry& e : entries)
    same_length = same_length && e.record.size() == entries[0].record.size();
  std::vector<unsigned char> raw;
  raw.reserve(total);
  raw.push_back(same_length ? kByColumn : kByRow);
  PutVarint(raw, entries.size());
  std::int64_t id = 0;
  std::int64_t at = 0;
  for (const Entry& e : entries) {
    PutVarint(raw, Zigzag(e.id - id));
    PutVarint(raw, Zigzag(e.stored_at - at));
    PutVarint(raw, e.record.size());
    id = e.id;
    at = e.stored_at;
  }
  if (same_length) {
    raw.insert(raw.end(), entries[0].record.begin(), entries[0].record.end());
    for (std::size_t b = 0; b < entries[0].record.size(); ++b) {
      for (std::size_t i = 1; i < entries.size(); ++i) {
        raw.push_back(static_cast<unsigned char>(entries[i].record[b] - entries[i - 1].record[b]));
      }
    }
    return raw;
  }
  const std::vector<unsigned char>* previous = nullptr;
  for (const Entry& e : entries) {
    const std::size_t start = raw.size();
    raw.insert(raw.end(), e.record.begin(), e.record.end());
    if (previous != nullptr) {
      const std::size_t common = std::min(previous->size(), e.record.size());
      for (std::size_t i = 0; i < common; ++i) raw[start + i] ^= (*previous)[i];
    }
    previous = &e.record;
  }
  return raw;
}

std::string Encode(const std::vector<Entry>& entries, std::vector<unsigned char>& body) {
  if (entries.empty()) return "an empty group";
  const std::vector<unsigned char> raw = Serialize(entries);
  ZSTD_CCtx* cctx = Compressor();
  if (cctx == nullptr) return "cannot make a zstd context";
  body.resize(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress2(cctx, body.data(), body.size(), raw.data(), raw.size());
  if (ZSTD_isError(n)) {
    body.clear();
    return std::string("cannot compress: ") + ZSTD_getErrorName(n);
  }
  body.resize(n);
  return {};
}

std::string Decode(const void* body, std::size_t size, std::vector<Entry>& out) {
  out.clear();
  const unsigned long long raw_size = ZSTD_getFrameContentSize(body, size);
  if (raw_size == ZSTD_CONTENTSIZE_ERROR || raw_size == ZSTD_CONTENTSIZE_UNKNOWN ||
      raw_size > kMaxRaw || raw_size == 0) {
    return "its body is not a compressed group";
  }
  ZSTD_DCtx* dctx = Decompressor();
  if (dctx == nullptr) return "cannot make a zstd context";
  std::vector<unsigned char> raw(static_cast<std::size_t>(raw_size));
  const std::size_t n = ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), body, size);
  if (ZSTD_isError(n)) return std::string("its body does not decompress: ") + ZSTD_getErrorName(n);
  if (n != raw.size()) return "its body is shorter than it says";

  Cursor cursor(raw.data(), raw.size());
  const unsigned char* format = cursor.Take(1);
  if (format == nullptr || (*format != kByRow && *format != kByColumn)) {
    return "its body is of an unknown format";
  }
  std::uint64_t count = 0;
  if (!cursor.Varint(count) || count == 0 || count > raw.size()) return "its count is wrong";
  std::vector<Entry> entries(static_cast<std::size_t>(count));
  std::int64_t id = 0;
  std::int64_t at = 0;
  for (Entry& e : entries) {
    std::uint64_t id_step = 0, at_step = 0, length = 0;
    if (!cursor.Varint(id_step) || !cursor.Varint(at_step) || !cursor.Varint(length) ||
        length > kMaxRecord) {
      return "its header is cut short";
    }
    id += Unzigzag(id_step);
    at += Unzigzag(at_step);
    e.id = id;
    e.stored_at = at;
    e.record.resize(static_cast<std::size_t>(length));
  }
  if (*format == kByColumn) {
    const std::size_t length = entries[0].record.size();
    for (const Entry& e : entries) {
      if (e.record.size() != length) return "its records differ in length";
    }
    const unsigned char* key = cursor.Take(length);
    if (key == nullptr) return "its records are cut short";
    std::copy(key, key + length, entries[0].record.begin());
    for (std::size_t b = 0; b < length; ++b) {
      const unsigned char* column = cursor.Take(entries.size() - 1);
      if (column == nullptr) return "its records are cut short";
      for (std::size_t i = 1; i < entries.size(); ++i) {
        entries[i].record[b] = static_cast<unsigned char>(entries[i - 1].record[b] + column[i - 1]);
      }
    }
    if (!cursor.AtEnd()) return "its body runs on past its records";
    out = std::move(entries);
    return {};
  }
  const std::vector<unsigned char>* previous = nullptr;
  for (Entry& e : entries) {
    const unsigned char* bytes = cursor.Take(e.record.size());
    if (bytes == nullptr) return "its records are cut short";
    std::copy(bytes, bytes + e.record.size(), e.record.begin());
    if (previous != nullptr) {
      const std::size_t common = std::min(previous->size(), e.record.size());
      for (std::size_t i = 0; i < common; ++i) e.record[i] ^= (*previous)[i];
    }
    previous = &e.record;
  }
  if (!cursor.AtEnd()) return "its body runs on past its records";
  out = std::move(entries);
  return {};
}

}  // namespace record_group
