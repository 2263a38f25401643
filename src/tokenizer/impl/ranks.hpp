#pragma once
// The vocabulary table of every tokenizer: distinct non-empty byte strings numbered
// 0..n-1 (id = rank), found by open addressing over an FNV-1a 64 hash; and the ranks
// text reader ("<rank>\t<hex>\n" per token, in id order).
#include <cstdint>
#include <string>
#include <vector>

namespace deruzo::tokenizer::impl::ranks {

struct RankTable {
  std::vector<std::uint8_t> bytes;   // all tokens back to back, in id order
  std::vector<std::int64_t> starts;  // per id, its first byte in `bytes`
  std::vector<std::int64_t> lengths; // per id, its length (>= 1)
  std::vector<std::int64_t> slots;   // 0 = empty, k >= 1 = id k-1
  std::int64_t mask = 0;             // slot count - 1

  std::int64_t size() const { return static_cast<std::int64_t>(starts.size()); }

  // FNV-1a 64 of buf[start, start+length); the offset basis for length <= 0.
  static std::int64_t _hash(const std::uint8_t* buf, std::int64_t start, std::int64_t length);
  bool _equals(std::int64_t id, const std::uint8_t* buf, std::int64_t start, std::int64_t length) const;
  // Places id (bytes already appended) into the slots; refuses a repeated byte string with
  // "rank table: token bytes appear twice, at rank <a> and rank <b>".
  void _insert(std::int64_t id);
  // Id of buf[start, start+length), -1 when absent or length <= 0. Never allocates.
  std::int64_t rank(const std::uint8_t* buf, std::int64_t start, std::int64_t length) const {
    if (length <= 0) return -1;
    std::int64_t p = _hash(buf, start, length) & mask;
    for (;;) {
      const std::int64_t s = slots[static_cast<std::size_t>(p)];
      if (s == 0) return -1;
      if (_equals(s - 1, buf, start, length)) return s - 1;
      p = (p + 1) & mask;
    }
  }
  // Appends the bytes of id; refuses "token id out of range: <id>" outside [0, n).
  void append_token_bytes(std::vector<std::uint8_t>& out, std::int64_t id) const;

  // Building: size the slots for n tokens, then append each token in id order.
  void reserve_slots(std::int64_t n);
  void _append(const std::uint8_t* token, std::int64_t length);
};

// Value 0..15 of one hex digit byte; refuses "rank table: bad hex digit: <byte>".
std::int64_t _hex_digit(std::uint8_t c);

// Reads the ranks file at `path` (token k at id k). Refusals carry the exact texts of the
// file layer, the integer reading and the line checks (most prefixed with the path).
RankTable load_rank_table(const std::string& path);
// The same over text already in memory (`path` names it in messages).
RankTable parse_rank_table(const std::string& path, const std::string& content);

// Lower-case hex of bytes, high nibble first, appended to `out`.
void append_hex(std::string& out, const std::uint8_t* bytes, std::int64_t n);
// "<id>\t<hex>\n" for every id in order: the ranks text of a table's tokens.
std::string ranks_text(const std::vector<std::uint8_t>& bytes, const std::vector<std::int64_t>& starts,
                       const std::vector<std::int64_t>& lengths);

// True when the bytes are valid UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(const std::uint8_t* bytes, std::size_t n);

}  // namespace deruzo::tokenizer::impl::ranks
