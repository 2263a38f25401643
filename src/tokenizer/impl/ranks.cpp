/*
 * Builds the token table from a ranks text and writes such a text back. load_rank_table reads the
 * file into memory and hands it to parse_rank_table, which checks each line and adds its token
 * with _append and then _insert. The order matters: reserve_slots sizes the slot table once, and a
 * token's bytes must be stored before _insert hashes and compares them. Slots hold ids instead of
 * pointers, so they stay valid when the shared byte vector grows. Bad input ends in a Refusal, so
 * the readers return a complete table or nothing.
 */
#include "tokenizer/impl/ranks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/refusal.hpp"
#include "core/fnv1a.hpp"
#include "core/parse_int.hpp"
#include "tokenizer/impl/unicode_class.hpp"

namespace deruzo::tokenizer::impl::ranks {

// The cast can make the hash negative; masking it with a power of two minus one still gives an
// index within the slots.
std::int64_t RankTable::_hash(const std::uint8_t* buf, std::int64_t start, std::int64_t length) {
  if (length <= 0) return static_cast<std::int64_t>(core::kFnv1aBasis);
  return static_cast<std::int64_t>(core::fnv1a64(buf + start, static_cast<std::size_t>(length)));
}

bool RankTable::_equals(std::int64_t id, const std::uint8_t* buf, std::int64_t start, std::int64_t length) const {
  // Unequal lengths must be ruled out first, since memcmp reads `length` bytes from both sides.
  if (lengths[static_cast<std::size_t>(id)] != length) return false;
  return std::memcmp(bytes.data() + starts[static_cast<std::size_t>(id)], buf + start,
                     static_cast<std::size_t>(length)) == 0;
}

void RankTable::_insert(std::int64_t id) {
  const std::int64_t s0 = starts[static_cast<std::size_t>(id)], len = lengths[static_cast<std::size_t>(id)];
  std::int64_t p = _hash(bytes.data(), s0, len) & mask;
  for (;;) {
    // Linear probing. It ends because reserve_slots leaves at least half of the slots empty as
    // long as no more than the reserved number of tokens is inserted.
    std::int64_t& s = slots[static_cast<std::size_t>(p)];
    if (s == 0) {
      // Stored one higher because 0 marks an empty slot: id 0 is stored as 1.
      s = id + 1;
      return;
    }
    if (_equals(s - 1, bytes.data(), s0, len)) {
      throw Refusal("rank table: token bytes appear twice, at rank " + std::to_string(s - 1) + " and rank " +
                    std::to_string(id));
    }
    // The mask wraps the probe from the last slot to slot 0. rank() walks the same sequence, so
    // the two must change together.
    p = (p + 1) & mask;
  }
}

void RankTable::append_token_bytes(std::vector<std::uint8_t>& out, std::int64_t id) const {
  if (id < 0 || id >= size()) throw Refusal("token id out of range: " + std::to_string(id));
  const auto* b = bytes.data() + starts[static_cast<std::size_t>(id)];
  out.insert(out.end(), b, b + lengths[static_cast<std::size_t>(id)]);
}

void RankTable::reserve_slots(std::int64_t n) {
  // The slot count is the smallest power of two that is at least 2 * n: n = 5 gives 16 slots and
  // mask 15. For n = 0 one empty slot remains, so a lookup still ends.
  std::int64_t count = 1;
  while (count < 2 * n) count *= 2;
  slots.assign(static_cast<std::size_t>(count), 0);
  mask = count - 1;
  starts.reserve(static_cast<std::size_t>(n));
  lengths.reserve(static_cast<std::size_t>(n));
}

void RankTable::_append(const std::uint8_t* token, std::int64_t length) {
  // The start is the size before the insert, so this line has to come first. `token` must not
  // point into this table's own bytes, which the insert may reallocate.
  starts.push_back(static_cast<std::int64_t>(bytes.size()));
  lengths.push_back(length);
  bytes.insert(bytes.end(), token, token + length);
}

std::int64_t _hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw Refusal("rank table: bad hex digit: " + std::to_string(c));
}

bool valid_utf8(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const auto [cp, len] = unicode_class::decode_at(bytes, static_cast<std::int64_t>(n), static_cast<std::int64_t>(i));
    if (cp < 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

RankTable parse_rank_table(const std::string& path, const std::string& content) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
  // The whole text is checked before any line is split, so an encoding error is reported ahead of
  // every line error.
  if (!valid_utf8(data, content.size())) throw Refusal("Cannot construct a String from invalid UTF-8 data");
  // Non-empty lines as [begin, end) pairs.
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  // b may equal the size, which yields an empty last line that is dropped; then b passes the size
  // and the loop ends. A CR before the LF stays in the line and makes its hex field odd in length,
  // so it is refused below.
  for (std::size_t b = 0; b <= content.size();) {
    std::size_t e = content.find('\n', b);
    if (e == std::string::npos) e = content.size();
    if (e > b) lines.emplace_back(b, e);
    b = e + 1;
  }
  RankTable t;
  const auto n = static_cast<std::int64_t>(lines.size());
  // The number of non-empty lines bounds the number of tokens, so the slots never need to grow.
  t.reserve_slots(n);
  std::int64_t k = 0;
  std::vector<std::uint8_t> token;
  for (const auto& [b, e] : lines) {
    const std::string_view line(content.data() + b, e - b);
    std::size_t tabs = 0, tab = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\t') {
        if (tabs == 0) tab = i;
        ++tabs;
      }
    }
    if (tabs != 1) {
      // k + 1 counts non-empty lines only; blank lines do not raise the number in the message.
      throw Refusal(path + ": line " + std::to_string(k + 1) + " is not 'rank<TAB>hex', it has " +
                    std::to_string(tabs + 1) + " fields");
    }
    const std::string_view field = line.substr(0, tab), hex = line.substr(tab + 1);
    std::int64_t r = 0;
    const core::IntParse parsed = core::parse_int64(field, r);
    if (parsed != core::IntParse::ok) {
      std::string m = "String is not convertible to integer with base 10: '" + std::string(field) + "'";
      if (parsed == core::IntParse::too_large) m += " String expresses an integer too large to store in Int.";
      throw Refusal(m);
    }
    // The written rank must equal the running count, which is what lets a token's position serve
    // as its id.
    if (r != k) {
      throw Refusal(path + ": ranks must be 0.. ascending with no gaps; expected " + std::to_string(k) + ", read " +
                    std::to_string(r));
    }
    const std::size_t d = hex.size();
    if (d == 0 || d % 2 == 1) {
      throw Refusal(path + ": rank " + std::to_string(k) + " has a " + std::to_string(d) +
                    "-digit hex field; a token is a non-empty whole number of bytes");
    }
    token.clear();
    for (std::size_t i = 0; i < d; i += 2) {
      const auto hi = _hex_digit(static_cast<std::uint8_t>(hex[i]));
      const auto lo = _hex_digit(static_cast<std::uint8_t>(hex[i + 1]));
      // The high digit comes first: "4a" gives 16 * 4 + 10 = 74.
      token.push_back(static_cast<std::uint8_t>(16 * hi + lo));
    }
    t._append(token.data(), static_cast<std::int64_t>(token.size()));
    t._insert(k);
    ++k;
  }
  // Reached with an empty text or one made of blank lines only.
  if (k == 0) throw Refusal(path + ": no tokens");
  return t;
}

RankTable load_rank_table(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Refusal("Failed to open file '" + path + "': " + std::strerror(errno));
  std::string content;
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof(buf));
    if (got < 0) {
      // A read interrupted by a signal has failed without data and is simply repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw Refusal(std::string("Failed to read from file: ") + std::strerror(err));
    }
    if (got == 0) break;
    // A read may return fewer bytes than asked for, so only `got` bytes are appended; the end of
    // the file is signalled by 0 alone.
    content.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return parse_rank_table(path, content);
}

void append_hex(std::string& out, const std::uint8_t* bytes, std::int64_t n) {
  static const char digits[] = "0123456789abcdef";
  for (std::int64_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
}

std::string ranks_text(const std::vector<std::uint8_t>& bytes, const std::vector<std::int64_t>& starts,
                       const std::vector<std::int64_t>& lengths) {
  std::string out;
  // Ids are written by position, in the form parse_rank_table accepts: a first token of the byte
  // 0x41 gives "0", a tab, "41" and LF.
  for (std::size_t id = 0; id < starts.size(); ++id) {
    out += std::to_string(id);
    out.push_back('\t');
    append_hex(out, bytes.data() + starts[id], lengths[id]);
    out.push_back('\n');
  }
  return out;
}

}  // namespace deruzo::tokenizer::impl::ranks
