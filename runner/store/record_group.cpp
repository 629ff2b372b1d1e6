#include "runner/store/record_group.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace vedahost {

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
// Packed columns (all records of one length; what the writer makes since
// schema version 4): the key record, then a plan of two bits for each byte
// position (kSame: it never moves; kPlain: its differences from one record
// to the next as bytes, for zstd to find their runs; kPacked: those
// differences, less their least, as the digits of one number in base
// (greatest - least + 1); kPackedWord: the same for the 16-bit word of this
// byte and the next, little-endian, whose own plan says kSame), then the
// plain columns, then each packed column's least, base and bytes. A value
// that wanders by up to ±s a round costs log2(2s + 1) bits a round that way,
// where zstd's one table of byte codes gives it two or three times that.
constexpr unsigned char kPackedColumns = 3;
// Above this share of resting steps a group is laid out by byte columns.
constexpr double kRestingForByColumn = 0.6;
enum Plan : unsigned char { kSame = 0, kPlain = 1, kPacked = 2, kPackedWord = 3 };
// zstd's level for the groups: the difference from 9 in size is small on
// these bodies, the difference in time is not (bench/history_bench).
constexpr int kLevel = 3;
constexpr int kOneLevel = -1;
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

// A column of differences, one for each record after the key, and what it
// costs either way.
struct Column {
  std::vector<int> values;  // signed: bytes as -128..127, words as -32768..32767
  int least = 0;
  int greatest = 0;
  std::size_t packed_bytes = 0;
  std::size_t plain_bytes = 0;  // a guess at zstd's: two bytes a change of value
};

// A non-negative number of any size, little-endian 32-bit limbs, for the
// digits of a packed column: built by multiplying and adding, taken apart by
// dividing, by numbers below 2^32.
class BigNumber {
 public:
  // this = this * base + digit; base and digit below 2^32.
  void MultiplyAdd(std::uint32_t base, std::uint32_t digit) {
    std::uint64_t carry = digit;
    for (std::uint32_t& limb : limbs_) {
      const std::uint64_t v = static_cast<std::uint64_t>(limb) * base + carry;
      limb = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }
  // Returns this % base and sets this = this / base (base below 2^32).
  std::uint32_t DivideBy(std::uint32_t base) {
    std::uint64_t rest = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      const std::uint64_t v = (rest << 32) | limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(v / base);
      rest = v % base;
    }
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    return static_cast<std::uint32_t>(rest);
  }
  // Little-endian bytes, exactly `size` of them (the number must fit).
  void Put(std::vector<unsigned char>& out, std::size_t size) const {
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t limb = i / 4;
      out.push_back(limb < limbs_.size() ? static_cast<unsigned char>(limbs_[limb] >> (8 * (i % 4)))
                                         : 0);
    }
  }
  void Take(const unsigned char* bytes, std::size_t size) {
    limbs_.assign((size + 3) / 4, 0);
    for (std::size_t i = 0; i < size; ++i) {
      limbs_[i / 4] |= static_cast<std::uint32_t>(bytes[i]) << (8 * (i % 4));
    }
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  bool Zero() const { return limbs_.empty(); }
  std::size_t Bytes() const {
    if (limbs_.empty()) return 0;
    std::size_t bytes = 4 * limbs_.size();
    for (std::uint32_t top = limbs_.back(); (top >> 24) == 0; top <<= 8) --bytes;
    return bytes;
  }

 private:
  std::vector<std::uint32_t> limbs_;
};

void Measure(Column& c) {
  c.least = *std::min_element(c.values.begin(), c.values.end());
  c.greatest = *std::max_element(c.values.begin(), c.values.end());
  std::size_t changes = 1;
  for (std::size_t i = 1; i < c.values.size(); ++i) changes += c.values[i] != c.values[i - 1];
  c.plain_bytes = 2 * changes;
  const double bits = std::log2(static_cast<double>(c.greatest - c.least) + 1) *
                      static_cast<double>(c.values.size());
  c.packed_bytes = static_cast<std::size_t>(bits / 8) + 4;  // and its least, base and length
}

// How many digits in `base` make one chunk: the most whose number of
// values, base^k, still fits below 2^32. The number is built and taken
// apart a chunk at a time (the same number as digit by digit, k times
// fewer steps over its limbs).
std::size_t DigitsPerChunk(std::uint32_t base, std::uint32_t& chunk_base) {
  std::size_t k = 1;
  std::uint64_t power = base;
  while (power * base <= 0xFFFFFFFFull) {
    power *= base;
    ++k;
  }
  chunk_base = static_cast<std::uint32_t>(power);
  return k;
}

void PutPacked(std::vector<unsigned char>& out, const Column& c) {
  const auto base = static_cast<std::uint32_t>(c.greatest - c.least) + 1;
  std::uint32_t chunk_base = 0;
  const std::size_t k = DigitsPerChunk(base, chunk_base);
  const std::size_t count = c.values.size();
  BigNumber n;
  // Chunk j holds digits j*k .. j*k + k - 1, the lowest first; the number
  // is the chunks' Horner sum from the top one down.
  for (std::size_t first = (count - 1) / k * k;; first -= k) {
    std::uint32_t chunk = 0;
    for (std::size_t i = std::min(count, first + k); i-- > first;) {
      chunk = chunk * base + static_cast<std::uint32_t>(c.values[i] - c.least);
    }
    n.MultiplyAdd(chunk_base, chunk);
    if (first == 0) break;
  }
  PutVarint(out, Zigzag(c.least));
  PutVarint(out, base);
  const std::size_t size = n.Bytes();
  PutVarint(out, size);
  n.Put(out, size);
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

std::unique_ptr<ZSTD_CCtx, FreeCctx> MakeCompressor(int level) {
  std::unique_ptr<ZSTD_CCtx, FreeCctx> c(ZSTD_createCCtx());
  if (c) {
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1);
  }
  return c;
}

ZSTD_CCtx* Compressor() {
  thread_local std::unique_ptr<ZSTD_CCtx, FreeCctx> cctx = MakeCompressor(kLevel);
  return cctx.get();
}

// A record on its own, at zstd's first fast level: on 700 bytes a frame's
// entropy stage costs more than the rest (level 1: 269 bytes at vedasim's
// default drift, 7.9 µs to compress on the development machine; level -1:
// 302 bytes, 2.9 µs). One record a group is kept so; the others waiting are
// runs of differences from it (EncodeOne).
ZSTD_CCtx* OneCompressor() {
  thread_local std::unique_ptr<ZSTD_CCtx, FreeCctx> cctx = MakeCompressor(kOneLevel);
  return cctx.get();
}

ZSTD_DCtx* Decompressor() {
  thread_local std::unique_ptr<ZSTD_DCtx, FreeDctx> dctx(ZSTD_createDCtx());
  return dctx.get();
}

int ByteStep(const std::vector<Entry>& entries, std::size_t i, std::size_t b) {
  return static_cast<signed char>(
      static_cast<unsigned char>(entries[i].record[b] - entries[i - 1].record[b]));
}

int WordStep(const std::vector<Entry>& entries, std::size_t i, std::size_t b) {
  auto word = [&](std::size_t r) {
    return static_cast<std::uint16_t>(entries[r].record[b] | entries[r].record[b + 1] << 8);
  };
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(word(i) - word(i - 1)));
}

// The packed-columns layout (kPackedColumns) of records of one length.
void PutColumns(const std::vector<Entry>& entries, std::vector<unsigned char>& raw) {
  const std::size_t length = entries[0].record.size();
  const std::size_t steps = entries.size() - 1;
  raw.insert(raw.end(), entries[0].record.begin(), entries[0].record.end());
  std::vector<Column> columns(length);
  std::vector<unsigned char> plan(length, kSame);
  for (std::size_t b = 0; b < length; ++b) {
    Column& c = columns[b];
    c.values.resize(steps);
    bool moves = false;
    for (std::size_t i = 1; i <= steps; ++i) {
      c.values[i - 1] = ByteStep(entries, i, b);
      moves = moves || c.values[i - 1] != 0;
    }
    if (!moves) continue;
    Measure(c);
    plan[b] = c.packed_bytes < c.plain_bytes ? kPacked : kPlain;
  }
  // A byte and the next that both move are taken as one word when that is
  // cheaper: a value crossing a multiple of 256 then costs nothing more.
  std::vector<Column> words(length);
  for (std::size_t b = 0; b + 1 < length; ++b) {
    if (plan[b] == kSame || plan[b + 1] == kSame) continue;
    Column& w = words[b];
    w.values.resize(steps);
    for (std::size_t i = 1; i <= steps; ++i) w.values[i - 1] = WordStep(entries, i, b);
    Measure(w);
    const auto cost = [](const Column& c) { return std::min(c.packed_bytes, c.plain_bytes); };
    if (w.packed_bytes < cost(columns[b]) + cost(columns[b + 1])) {
      plan[b] = kPackedWord;
      plan[b + 1] = kSame;
      ++b;
    }
  }
  for (std::size_t b = 0; b < length; b += 4) {
    unsigned char four = 0;
    for (std::size_t k = 0; k < 4 && b + k < length; ++k) four |= plan[b + k] << (2 * k);
    raw.push_back(four);
  }
  for (std::size_t b = 0; b < length; ++b) {
    if (plan[b] != kPlain) continue;
    for (int v : columns[b].values) raw.push_back(static_cast<unsigned char>(v));
  }
  for (std::size_t b = 0; b < length; ++b) {
    if (plan[b] == kPacked) PutPacked(raw, columns[b]);
    if (plan[b] == kPackedWord) PutPacked(raw, words[b]);
  }
}

// Rebuilds records 1.. of `entries` (record 0, the key, already in place)
// from the packed-columns layout after the key.
[[nodiscard]] bool TakeColumns(Cursor& cursor, std::vector<Entry>& entries) {
  const std::size_t length = entries[0].record.size();
  const std::size_t steps = entries.size() - 1;
  const unsigned char* four = cursor.Take((length + 3) / 4);
  if (four == nullptr) return false;
  std::vector<unsigned char> plan(length);
  for (std::size_t b = 0; b < length; ++b) plan[b] = (four[b / 4] >> (2 * (b % 4))) & 3;
  for (std::size_t b = 0; b < length; ++b) {
    if (plan[b] == kPackedWord && (b + 1 == length || plan[b + 1] != kSame)) return false;
    if (plan[b] != kPlain) continue;
    const unsigned char* column = cursor.Take(steps);
    if (column == nullptr) return false;
    for (std::size_t i = 1; i <= steps; ++i) {
      entries[i].record[b] = static_cast<unsigned char>(entries[i - 1].record[b] + column[i - 1]);
    }
  }
  std::vector<int> digits(steps);
  for (std::size_t b = 0; b < length; ++b) {
    if (plan[b] == kSame) {
      // Untouched bytes, and the high byte of a word, which is set below.
      for (std::size_t i = 1; i <= steps; ++i) entries[i].record[b] = entries[0].record[b];
      continue;
    }
    if (plan[b] == kPlain) continue;
    std::uint64_t least_code = 0, base = 0, size = 0;
    if (!cursor.Varint(least_code) || !cursor.Varint(base) || !cursor.Varint(size) || base == 0 ||
        base > 65536 || size > 4 * steps + 8) {
      return false;
    }
    const std::int64_t least = Unzigzag(least_code);
    if (least < -65536 || least > 65536) return false;
    const unsigned char* bytes = cursor.Take(static_cast<std::size_t>(size));
    if (bytes == nullptr) return false;
    BigNumber n;
    n.Take(bytes, static_cast<std::size_t>(size));
    std::uint32_t chunk_base = 0;
    const std::size_t k = DigitsPerChunk(static_cast<std::uint32_t>(base), chunk_base);
    for (std::size_t first = 0; first < steps; first += k) {
      std::uint32_t chunk = n.DivideBy(chunk_base);
      for (std::size_t i = first; i < std::min(steps, first + k); ++i) {
        digits[i] = static_cast<int>(least) + static_cast<int>(chunk % base);
        chunk /= static_cast<std::uint32_t>(base);
      }
      if (chunk != 0) return false;  // a digit too many in the top chunk
    }
    if (!n.Zero()) return false;  // more digits than records
    for (std::size_t i = 1; i <= steps; ++i) {
      if (plan[b] == kPacked) {
        entries[i].record[b] = static_cast<unsigned char>(entries[i - 1].record[b] + digits[i - 1]);
        continue;
      }
      const auto word = static_cast<std::uint16_t>(
          (entries[i - 1].record[b] | entries[i - 1].record[b + 1] << 8) + digits[i - 1]);
      entries[i].record[b] = static_cast<unsigned char>(word);
      entries[i].record[b + 1] = static_cast<unsigned char>(word >> 8);
    }
    if (plan[b] == kPackedWord) ++b;
  }
  return true;
}

}  // namespace

namespace {

bool OneLength(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    if (e.record.size() != entries[0].record.size()) return false;
  }
  return entries.size() > 1;
}

// Of the steps from one record to the next at the byte positions that move
// in the group, the share that leaves the byte as it was.
double RestingShare(const std::vector<Entry>& entries) {
  const std::size_t length = entries[0].record.size();
  std::vector<std::uint32_t> same(length, 0);  // per position, the steps that rest
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const unsigned char* now = entries[i].record.data();
    const unsigned char* before = entries[i - 1].record.data();
    for (std::size_t b = 0; b < length; ++b) same[b] += now[b] == before[b];
  }
  std::size_t resting = 0, steps = 0;
  for (std::size_t b = 0; b < length; ++b) {
    if (same[b] + 1 == entries.size()) continue;
    resting += same[b];
    steps += entries.size() - 1;
  }
  return steps == 0 ? 1.0 : static_cast<double>(resting) / static_cast<double>(steps);
}

std::vector<unsigned char> Serialize(const std::vector<Entry>& entries, unsigned char layout) {
  std::size_t total = 16;
  for (const Entry& e : entries) total += e.record.size() + 8;
  std::vector<unsigned char> raw;
  raw.reserve(total);
  raw.push_back(layout);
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
  if (layout == kPackedColumns) {
    PutColumns(entries, raw);
    return raw;
  }
  if (layout == kByColumn) {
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

std::string Compress(const std::vector<unsigned char>& raw, std::vector<unsigned char>& body,
                     ZSTD_CCtx* cctx = Compressor()) {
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

}  // namespace

std::vector<unsigned char> Serialize(const std::vector<Entry>& entries) {
  return Serialize(entries, OneLength(entries) ? kPackedColumns : kByRow);
}

std::string Encode(const std::vector<Entry>& entries, std::vector<unsigned char>& body) {
  if (entries.empty()) return "an empty group";
  if (!OneLength(entries)) return Compress(Serialize(entries, kByRow), body);
  // Packed columns win where values wander most rounds, byte columns where
  // they mostly rest (zstd then codes the runs of zeros in well under the
  // log2(3) bits a round a packed digit costs): the share of zero steps
  // among the positions that move decides (bench/compact_history_bench).
  return Compress(
      Serialize(entries, RestingShare(entries) > kRestingForByColumn ? kByColumn : kPackedColumns),
      body);
}

std::string EncodeOne(const std::vector<unsigned char>& record,
                      const std::vector<unsigned char>* base, std::vector<unsigned char>& body) {
  if (base == nullptr) return Compress(record, body, OneCompressor());
  // The differences, as runs: zeros skipped, the others as they are (a gap
  // of fewer than kShortGap zeros kept inside a run, where it is cheaper).
  constexpr std::size_t kShortGap = 3;
  body.clear();
  PutVarint(body, record.size());
  std::vector<unsigned char> steps(record);
  for (std::size_t i = 0; i < std::min(steps.size(), base->size()); ++i) {
    steps[i] = static_cast<unsigned char>(steps[i] - (*base)[i]);
  }
  auto step = [&](std::size_t i) { return steps[i]; };
  std::size_t at = 0;
  while (at < record.size()) {
    std::size_t from = at;
    while (from < record.size() && step(from) == 0) ++from;
    std::size_t to = from;
    while (to < record.size()) {
      std::size_t gap = to;
      while (gap < record.size() && step(gap) == 0) ++gap;
      if (gap == to) {
        ++to;
        continue;
      }
      if (gap - to >= kShortGap || gap == record.size()) break;
      to = gap;
    }
    PutVarint(body, from - at);
    PutVarint(body, to - from);
    for (std::size_t i = from; i < to; ++i) body.push_back(step(i));
    at = to;
  }
  const auto check =
      static_cast<std::uint32_t>(crc32(0L, record.data(), static_cast<uInt>(record.size())));
  for (int k = 0; k < 4; ++k) body.push_back(static_cast<unsigned char>(check >> (8 * k)));
  return {};
}

std::string DecodeOne(const void* body, std::size_t size, const std::vector<unsigned char>* base,
                      std::vector<unsigned char>& record) {
  record.clear();
  if (base != nullptr) {
    const auto* bytes = static_cast<const unsigned char*>(body);
    if (size < 5) return "it is cut short";
    Cursor cursor(bytes, size - 4);
    std::uint64_t length = 0;
    if (!cursor.Varint(length) || length > kMaxRecord) return "its length is wrong";
    std::vector<unsigned char> out(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i < base->size() ? (*base)[i] : 0;
    std::size_t at = 0;
    while (at < out.size()) {
      std::uint64_t zeros = 0, run = 0;
      if (!cursor.Varint(zeros) || !cursor.Varint(run) || zeros > out.size() - at ||
          run > out.size() - at - zeros || (zeros == 0 && run == 0)) {
        return "its differences are wrong";
      }
      at += static_cast<std::size_t>(zeros);
      const unsigned char* steps = cursor.Take(static_cast<std::size_t>(run));
      if (steps == nullptr) return "it is cut short";
      for (std::size_t i = 0; i < run; ++i, ++at) {
        out[at] = static_cast<unsigned char>(out[at] + steps[i]);
      }
    }
    if (!cursor.AtEnd()) return "it runs on past its record";
    std::uint32_t check = 0;
    for (int k = 0; k < 4; ++k) check |= static_cast<std::uint32_t>(bytes[size - 4 + k]) << (8 * k);
    if (check != static_cast<std::uint32_t>(crc32(0L, out.data(), static_cast<uInt>(out.size())))) {
      return "its checksum is wrong";
    }
    record = std::move(out);
    return {};
  }
  const unsigned long long raw_size = ZSTD_getFrameContentSize(body, size);
  if (raw_size == ZSTD_CONTENTSIZE_ERROR || raw_size == ZSTD_CONTENTSIZE_UNKNOWN ||
      raw_size > kMaxRecord) {
    return "it is not a compressed record";
  }
  ZSTD_DCtx* dctx = Decompressor();
  if (dctx == nullptr) return "cannot make a zstd context";
  std::vector<unsigned char> out(static_cast<std::size_t>(raw_size));
  const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), body, size);
  if (ZSTD_isError(n)) return std::string("it does not decompress: ") + ZSTD_getErrorName(n);
  if (n != out.size()) return "it is shorter than it says";
  record = std::move(out);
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
  if (format == nullptr ||
      (*format != kByRow && *format != kByColumn && *format != kPackedColumns)) {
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
  if (*format == kPackedColumns) {
    const std::size_t length = entries[0].record.size();
    for (const Entry& e : entries) {
      if (e.record.size() != length) return "its records differ in length";
    }
    if (entries.size() < 2) return "its count is wrong";
    const unsigned char* key = cursor.Take(length);
    if (key == nullptr) return "its records are cut short";
    std::copy(key, key + length, entries[0].record.begin());
    if (!TakeColumns(cursor, entries)) return "its columns are cut short or wrong";
    if (!cursor.AtEnd()) return "its body runs on past its records";
    out = std::move(entries);
    return {};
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

}  // namespace vedahost
