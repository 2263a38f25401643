/*
 * Checks the tokenizer from its lookup tables up to training: bytes to ranks, number and Unicode
 * parsing, pair merging, byte spelling, vocabulary checks, and the heap, pair table and JSON
 * output used in training. Small tables are built in memory, with a token's position in the list
 * as its rank. Expected failures are caught and compared as text, so the wording of a refusal is
 * part of what is tested. The merge has a slow but simple reference that it must equal on random
 * text from a fixed seed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "core/parse_int.hpp"
#include "tokenizer/impl/bpe.hpp"
#include "tokenizer/impl/ranks.hpp"
#include "tokenizer/impl/unicode_class.hpp"

namespace ranks = deruzo::tokenizer::impl::ranks;
namespace uc = deruzo::tokenizer::impl::unicode_class;
using deruzo::Refusal;

namespace {

// Only a view of the same bytes: the pointer is good for as long as the string it came from.
const std::uint8_t* u(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

// Builds a table in which token i has rank i. Slots are reserved for the full count first, then
// each token's bytes are appended before its rank is inserted, since the insert refers to bytes
// already stored. A repeated token is refused.
ranks::RankTable table_of(const std::vector<std::string>& tokens) {
  ranks::RankTable t;
  t.reserve_slots(static_cast<std::int64_t>(tokens.size()));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    t._append(u(tokens[i].data()), static_cast<std::int64_t>(tokens[i].size()));
    t._insert(static_cast<std::int64_t>(i));
  }
  return t;
}

std::string refusal_of(auto&& f) {
  try {
    f();
  } catch (const Refusal& r) {
    return r.what();
  }
  return "<none>";
}

std::vector<std::string> single_bytes() {
  std::vector<std::string> v;
  // The count of 1 keeps byte 0 as a real one-byte token. Since these come first in a list, each
  // byte's rank equals its value.
  for (int b = 0; b < 256; ++b) v.push_back(std::string(1, static_cast<char>(b)));
  return v;
}

}  // namespace

TEST(RankTable, HashesSlotsAndProbing) {
  // An empty range leaves the hash at its starting value. The cast makes the comparison unsigned.
  EXPECT_EQ(static_cast<std::uint64_t>(ranks::RankTable::_hash(u(""), 0, 0)), 0xcbf29ce484222325ull);
  EXPECT_EQ(static_cast<std::uint64_t>(ranks::RankTable::_hash(u("a"), 0, 1)), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(static_cast<std::uint64_t>(ranks::RankTable::_hash(u("abc"), 0, 3)), 0xe71fa2190541574bull);
  // The slot count is the smallest power of two that is at least twice the token count: 3 tokens
  // need 6 and get 8, 5 need 10 and get 16, 100 need 200 and get 256.
  for (auto [n, slots] : {std::pair{1, 2}, {3, 8}, {4, 8}, {5, 16}, {100, 256}}) {
    std::vector<std::string> tokens;
    for (int i = 0; i < n; ++i) tokens.push_back("t" + std::to_string(i));
    EXPECT_EQ(table_of(tokens).slots.size(), static_cast<std::size_t>(slots));
  }
  // Many tokens in a small table: probe runs wrap past the last slot; all are found.
  std::vector<std::string> tokens;
  for (int i = 0; i < 600; ++i) tokens.push_back("w" + std::to_string(i * 7919));
  const auto t = table_of(tokens);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(t.rank(u(tokens[i].data()), 0, static_cast<std::int64_t>(tokens[i].size())), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(t.rank(u("w0"), 0, 1), -1);       // a prefix
  EXPECT_EQ(t.rank(u("w0x"), 0, 3), -1);      // one byte more
  EXPECT_EQ(t.rank(u("w0"), 0, 0), -1);
  // Both ranks are named, the earlier one first: "ab" stands at positions 3 and 7.
  EXPECT_EQ(refusal_of([] { table_of({"x", "y", "z", "ab", "q", "r", "s", "ab"}); }),
            "rank table: token bytes appear twice, at rank 3 and rank 7");
  // The 9 already in the buffer must survive, because the bytes are appended; the comparison
  // starts after it.
  std::vector<std::uint8_t> out{9};
  t.append_token_bytes(out, 1);
  EXPECT_EQ(std::string(out.begin() + 1, out.end()), "w7919");
  // Ranks run from 0 to 599, so 600 is the first one out of range.
  EXPECT_EQ(refusal_of([&] { t.append_token_bytes(out, 600); }), "token id out of range: 600");
  EXPECT_EQ(refusal_of([&] { t.append_token_bytes(out, -1); }), "token id out of range: -1");
  EXPECT_EQ(ranks::_hex_digit('F'), 15);
  EXPECT_EQ(refusal_of([] { ranks::_hex_digit('g'); }), "rank table: bad hex digit: 103");
}

TEST(RankTable, RanksTextRoundTrip) {
  // Each line holds a rank, a tab and the token's bytes in hex, so 6162 is "ab". Writing the
  // parsed table must give back the same text.
  const auto t = ranks::parse_rank_table("p", "0\t61\n1\t6162\n");
  EXPECT_EQ(ranks::ranks_text(t.bytes, t.starts, t.lengths), "0\t61\n1\t6162\n");
}

TEST(ParseInt, Grammar) {
  std::int64_t v = 0;
  using deruzo::core::IntParse;
  // Surrounding whitespace, a plus sign and a single underscore between digits are all allowed,
  // and the control character 0x1C counts as whitespace here.
  EXPECT_EQ(deruzo::core::parse_int64(" +1_000\x1c", v), IntParse::ok);
  EXPECT_EQ(v, 1000);
  // The smallest value has no positive counterpart in 64 bits, so it cannot be read as a positive
  // number and then negated. The same digits without the minus are one too large.
  EXPECT_EQ(deruzo::core::parse_int64("-9223372036854775808", v), IntParse::ok);
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_EQ(deruzo::core::parse_int64("9223372036854775808", v), IntParse::too_large);
  EXPECT_EQ(deruzo::core::parse_int64("99999999999999999999", v), IntParse::too_large);
  // An underscore needs a digit on both sides, and a space is accepted only at the ends.
  for (const char* bad : {"", "+", "1__0", "_1", "1_", "0x1", "1 2"}) {
    EXPECT_EQ(deruzo::core::parse_int64(bad, v), IntParse::not_integer) << bad;
  }
}

TEST(UnicodeClasses, BuiltinTable) {
  EXPECT_EQ(std::strlen(uc::kUnicodeTable), 10751u);
  const auto c = uc::builtin_unicode_classes();
  // Ranges are stored flat as first, last, first, last, so 677 ranges take 1354 numbers.
  EXPECT_EQ(c.letter_ranges.size(), 2u * 677);
  EXPECT_EQ(c.number_ranges.size(), 2u * 144);
  EXPECT_EQ(c.space_ranges.size(), 2u * 10);
  EXPECT_EQ(c.version_line, "# unicodedata 16.0.0");
  auto count = [](const std::vector<std::int64_t>& r) {
    std::int64_t n = 0;
    // Both ends belong to the range, hence the + 1: 0x30 to 0x39 counts as 10.
    for (std::size_t i = 0; i < r.size(); i += 2) n += r[i + 1] - r[i] + 1;
    return n;
  };
  EXPECT_EQ(count(c.letter_ranges), 141028);
  EXPECT_EQ(count(c.number_ranges), 1911);
  EXPECT_EQ(count(c.space_ranges), 25);
  using U = uc::UnicodeClasses;
  for (std::int64_t cp : {0xAA, 0xB5}) EXPECT_TRUE(U::_in(c.letter_ranges, cp));
  for (std::int64_t cp : {0xB2, 0x2160, 0x1F10C}) EXPECT_TRUE(U::_in(c.number_ranges, cp));
  for (std::int64_t cp : {0x85, 0xA0, 0x3000}) EXPECT_TRUE(U::_in(c.space_ranges, cp));
  // 0x1C is no space in this table, although parse_int64 skips it. -1 is what decode_codepoint
  // returns for a bad byte, so such a byte belongs to no class.
  for (std::int64_t cp : {0x1C, 0x1F, 0x10FFFF, -1}) {
    EXPECT_FALSE(U::_in(c.letter_ranges, cp) || U::_in(c.number_ranges, cp) || U::_in(c.space_ranges, cp));
  }
}

TEST(UnicodeClasses, BadTables) {
  // Supplies the N and WS classes, so a case only has to add its L lines. On its own it lacks L,
  // which is the last case.
  const std::string ok = "N\t0030\t0039\nWS\t0020\t0020\n";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"L\t0041\t005A\r\n" + ok, "unicode_categories.tsv: bad hex digit: 13"},
      {"l\t0041\t005A\n" + ok, "t:1: class 'l' is not one of L, N, WS"},
      {"L\t0041\n" + ok, "t:1: expected 'class<TAB>first_hex<TAB>last_hex', got 2 fields"},
      {"# c\nL\t0041\t005A\t\n" + ok, "t:2: expected 'class<TAB>first_hex<TAB>last_hex', got 4 fields"},
      {"L\t005A\t0041\n" + ok, "t:1: range is not a codepoint range"},
      {"L\t0041\t110000\n" + ok, "t:1: range is not a codepoint range"},
      {"L\t0041\t005A\nL\t005A\t0060\n" + ok, "t:2: ranges must be ascending and disjoint within a class"},
      {"L\t0041\t005A\nL\t0030\t0039\n" + ok, "t:2: ranges must be ascending and disjoint within a class"},
      {"L\t\t0041\n" + ok, "unicode_categories.tsv: empty hex field"},
      {ok, "t: one of the three classes is empty"},
  };
  // The number after "t:" counts lines from 1 and includes comment lines, so the case that opens
  // with "# c" is reported at 2.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of([&] { uc::parse_unicode_classes(c.text, "t"); }), c.want) << c.text;
  }
  // 0x5B follows directly on 0x5A, which is allowed because nothing overlaps. The two ranges are
  // kept apart rather than joined, giving four numbers.
  const auto touching = uc::parse_unicode_classes("L\t0041\t005A\nL\t005B\t0060\n" + ok, "t");
  EXPECT_EQ(touching.letter_ranges.size(), 4u);
  EXPECT_EQ(touching.version_line, "");
}

TEST(UnicodeClasses, Decoding) {
  using V = std::vector<std::uint8_t>;
  using P = std::pair<std::int64_t, std::int64_t>;
  // The result is the codepoint and the bytes used: 0xC3 gives 3, shifted left by six bits is
  // 0xC0, plus 0x29 from 0xA9 is 0xE9.
  EXPECT_EQ(uc::decode_codepoint(V{0xC3, 0xA9}, 0), (P{0xE9, 2}));
  // Malformed input gives -1 and a length of 1, so a caller can step on by one byte. This pair is
  // an overlong form of zero; the next call starts on its continuation byte.
  EXPECT_EQ(uc::decode_codepoint(V{0xC0, 0x80}, 0), (P{-1, 1}));
  EXPECT_EQ(uc::decode_codepoint(V{0xC0, 0x80}, 1), (P{-1, 1}));
  // These bytes would spell the surrogate 0xD800, and the four in the next case 0x110000, one past
  // the last codepoint. Neither is valid UTF-8.
  EXPECT_EQ(uc::decode_codepoint(V{0xED, 0xA0, 0x80}, 0), (P{-1, 1}));
  EXPECT_EQ(uc::decode_codepoint(V{0xF4, 0x90, 0x80, 0x80}, 0), (P{-1, 1}));
  EXPECT_EQ(uc::decode_codepoint(V{0xF0, 0x9F, 0x98, 0x80}, 0), (P{0x1F600, 4}));
  // The lead byte announces three bytes but the input ends after two.
  EXPECT_EQ(uc::decode_codepoint(V{0xE2, 0x82}, 0), (P{-1, 1}));
  EXPECT_EQ(refusal_of([] { uc::decode_codepoint(V{0x41}, 1); }), "decode_codepoint: offset out of range");
  EXPECT_EQ(refusal_of([] { uc::decode_codepoint(V{0x41}, -1); }), "decode_codepoint: offset out of range");
}

namespace {

// The plain merge: a full rescan of all pairs after every merge.
std::vector<std::int64_t> rescan(const ranks::RankTable& t, const std::uint8_t* b, std::int64_t s, std::int64_t e) {
  // A piece that is a token as a whole is returned at once, without merging.
  if (t.rank(b, s, e - s) >= 0) return {t.rank(b, s, e - s)};
  std::vector<std::int64_t> bounds;
  // Holds the cut points, both ends included, so n bytes start as n single-byte parts between n +
  // 1 bounds.
  for (std::int64_t i = s; i <= e; ++i) bounds.push_back(i);
  for (;;) {
    std::int64_t best = -1;
    std::size_t at = 0;
    // A pair of neighbouring parts spans three bounds. Writing k + 2 on the left avoids an
    // unsigned wrap when fewer than two bounds exist.
    for (std::size_t k = 0; k + 2 < bounds.size(); ++k) {
      const std::int64_t r = t.rank(b, bounds[k], bounds[k + 2] - bounds[k]);
      // The lowest rank wins, and the strict comparison keeps the leftmost pair when ranks are
      // equal.
      if (r >= 0 && (best < 0 || r < best)) {
        best = r;
        at = k;
      }
    }
    if (best < 0) break;
    // Dropping the middle bound joins the two parts: 0, 1, 2, 3 with a merge at 0 becomes 0, 2, 3.
    bounds.erase(bounds.begin() + static_cast<std::ptrdiff_t>(at + 1));
  }
  std::vector<std::int64_t> ids;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) ids.push_back(t.rank(b, bounds[k], bounds[k + 1] - bounds[k]));
  return ids;
}

}  // namespace

TEST(BpeMerge, ShortAndLongPiecesEqualTheRescan) {
  auto tokens = single_bytes();
  // The fixed seed makes every run use the same tokens and texts.
  std::mt19937_64 rng(4);
  // Random words over a 3-letter alphabet as tokens, in random rank order.
  for (int i = 0; i < 300; ++i) {
    std::string w;
    const int len = 2 + static_cast<int>(rng() % 6);
    for (int k = 0; k < len; ++k) w.push_back("abc"[rng() % 3]);
    // A repeated word would be refused when the table is built, so it is skipped.
    if (std::find(tokens.begin(), tokens.end(), w) == tokens.end()) tokens.push_back(w);
  }
  const auto t = table_of(tokens);
  for (int length : {2, 5, 50, 95, 96, 97, 300, 3000}) {
    for (int rep = 0; rep < 5; ++rep) {
      // The two leading bytes lie outside the piece, so offsets that wrongly start at 0 would be
      // noticed.
      std::string text = "xx";
      for (int k = 0; k < length; ++k) text.push_back("abc"[rng() % 3]);
      // The id already present has to stay in front, since results are appended.
      std::vector<std::int64_t> ids{-5};
      // The last two arguments are start and end, whereas rank takes a start and a length.
      deruzo::tokenizer::impl::bpe::bpe_append(ids, t, u(text.data()), 2, 2 + length);
      const auto want = rescan(t, u(text.data()), 2, 2 + length);
      EXPECT_EQ(std::vector<std::int64_t>(ids.begin() + 1, ids.end()), want) << length;
    }
  }
}

TEST(BpeMerge, MissingByte) {
  const auto t = table_of({"a", "b", "ab"});
  std::vector<std::int64_t> ids;
  // "ab" merges and leaves "c" at offset 4. The offset counts from the start of the buffer, not
  // from the start of the piece at 2.
  EXPECT_EQ(refusal_of([&] { deruzo::tokenizer::impl::bpe::bpe_append(ids, t, u("zzabc"), 2, 5); }),
            "bpe: piece at offset 4 of length 1 has no rank; the table is missing a single-byte token");
  std::string long_text(200, 'a');
  long_text[150] = 'q';
  EXPECT_EQ(refusal_of([&] { deruzo::tokenizer::impl::bpe::bpe_append(ids, t, u(long_text.data()), 0, 200); }),
            "bpe: piece at offset 150 of length 1 has no rank; the table is missing a single-byte token");
  // Cleared so that the check below depends only on the empty range, whatever the refused calls
  // left behind.
  ids.clear();
  deruzo::tokenizer::impl::bpe::bpe_append(ids, t, u("ab"), 1, 1);
  EXPECT_TRUE(ids.empty());
}

#include "tokenizer/impl/byte_unicode.hpp"
#include "tokenizer/impl/vocab_build.hpp"

namespace bu = deruzo::tokenizer::impl::byte_unicode;
namespace vb = deruzo::tokenizer::impl::vocab_build;

TEST(ByteSpelling, TablesInvert) {
  const auto& to_cp = bu::byte_to_codepoint();
  const auto& to_byte = bu::codepoint_to_byte();
  // Bytes that do not stand for themselves take codepoints from 256 up, in byte order. 0x20 is the
  // 33rd of them and gets 288, which is 0x120; 0xAD is the last and gets 323.
  std::int64_t moved = 256;
  for (int b = 0; b < 256; ++b) {
    const bool itself = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    EXPECT_EQ(to_cp[static_cast<std::size_t>(b)], itself ? b : moved++) << b;
    EXPECT_EQ(to_byte[static_cast<std::size_t>(to_cp[static_cast<std::size_t>(b)])], b);
  }
  // 68 bytes are moved, so the reverse table covers 0 to 323. Of its 324 entries 256 are filled,
  // which leaves 68 at -1.
  EXPECT_EQ(std::count(to_byte.begin(), to_byte.end(), -1), 68);
  EXPECT_EQ(to_byte[0x20], -1);
  EXPECT_EQ(to_byte[0xAD], -1);
  const std::vector<std::uint8_t> bytes{0x41, 0x20, 0x0A, 0x00, 0xAD, 0xA1};
  // The result is UTF-8: 0x20 becomes U+0120, written C4 A0, and even 0xA1, which keeps its
  // codepoint, takes two bytes.
  EXPECT_EQ(bu::spell_bytes(bytes, 0, 6), "A\xC4\xA0\xC4\x8A\xC4\x80\xC5\x83\xC2\xA1");
  EXPECT_EQ(bu::spell_bytes(bytes, 2, 0), "");
  // A negative length counts as empty.
  EXPECT_EQ(bu::spell_bytes(bytes, 2, -3), "");
}

TEST(VocabBuild, HexSplitUnspell) {
  EXPECT_EQ(vb::hex_of({0x00, 0xAB, 0xFF}, 0, 3), "00abff");
  EXPECT_EQ(vb::hex_of({0x00, 0xAB, 0xFF}, 1, 0), "");
  auto split = [](const std::string& line) {
    // Both outputs start with a marker byte, so the helper can show that a good line appends and
    // that a rejected line leaves them untouched.
    std::vector<std::uint8_t> l{1}, r{2};
    const bool ok = vb::split_merge_line(u(line.data()), static_cast<std::int64_t>(line.size()), l, r);
    return ok ? std::string(l.begin() + 1, l.end()) + "|" + std::string(r.begin() + 1, r.end())
              : (l.size() == 1 && r.size() == 1 ? "no" : "changed");
  };
  EXPECT_EQ(split("a\tb c"), "a\tb|c");
  // A valid line has exactly one space with text on both sides; a tab is ordinary text.
  for (const char* bad : {"ab", " ab", "ab ", "a  b", "a b c"}) EXPECT_EQ(split(bad), "no") << bad;
  // The code is -1 on success, -2 for invalid UTF-8, and otherwise the first codepoint that stands
  // for no byte.
  auto unspell = [](const std::string& text, std::string* got = nullptr) {
    std::vector<std::uint8_t> out;
    const auto code = vb::unspell(u(text.data()), static_cast<std::int64_t>(text.size()), out);
    if (got) *got = std::string(out.begin(), out.end());
    return code;
  };
  std::string got;
  EXPECT_EQ(unspell("", &got), -1);
  EXPECT_EQ(unspell("a b"), 0x20);
  EXPECT_EQ(unspell("\xE2\x96\x81"), 0x2581);
  // The literal is split because \xFFA would be read as one longer hex escape.
  EXPECT_EQ(unspell("\xFF" "A"), -2);
  // C5 83 is U+0143, the moved spelling of byte 0xAD, so it turns back into that single byte.
  EXPECT_EQ(unspell("x\xC5\x83", &got), -1);
  EXPECT_EQ(got, "x\xAD");
  EXPECT_EQ(vb::unspell_error("T", -2), "ValueError: T holds an invalid UTF-8 byte, not a byte-level spelling");
  EXPECT_EQ(vb::unspell_error("T", 0x2581),
            "ValueError: T holds '\xE2\x96\x81' (U+2581), a SentencePiece spelling (\xE2\x96\x81), refused by name");
  EXPECT_EQ(vb::unspell_error("T", 0x1F600), "ValueError: T holds '\xF0\x9F\x98\x80' (U+1F600), not a byte-level spelling");
  // The codepoint is padded to four hex digits but may be longer, as in U+1F600.
  EXPECT_EQ(vb::unspell_error("T", 0x0A), "ValueError: T holds '\n' (U+000A), not a byte-level spelling");
}

TEST(VocabBuild, MergeChecks) {
  auto tokens = single_bytes();
  // The 44 fillers follow the 256 single bytes, so the next token gets id 300.
  for (int i = 0; i < 44; ++i) tokens.push_back("pad" + std::to_string(i));
  tokens.push_back("ab");   // 300
  tokens.push_back("xab");  // 301
  std::vector<std::uint8_t> bytes;
  std::vector<std::int64_t> lengths;
  for (const auto& t : tokens) {
    bytes.insert(bytes.end(), t.begin(), t.end());
    lengths.push_back(static_cast<std::int64_t>(t.size()));
  }
  const auto t = vb::table_from_tokens(bytes, lengths);
  auto b = [](const char* s) { return std::vector<std::uint8_t>(s, s + std::strlen(s)); };
  vb::MergeCheck check(t.size());
  vb::check_merge(t, b("a"), b("b"), "merge 0", check);
  EXPECT_EQ(check.last_result, 300);
  // Works on a copy, so the refused merge cannot disturb check for the calls that follow.
  // Repeating the same merge gives 300 again, which is not above the last result.
  EXPECT_EQ(refusal_of([&] {
              auto c = check;
              vb::check_merge(t, b("a"), b("b"), "merge 1", c);
            }),
            "ValueError: merge 1: merge result id 300 does not rise above the previous merge (300) and both parts; "
            "merging by rank would not follow this merge list");
  // 301 is above the previous result and above both parts, "x" at 120 and "ab" at 300, so the
  // order of ids agrees with the order of merges.
  vb::check_merge(t, b("x"), b("ab"), "merge 1", check);
  EXPECT_EQ(check.count, 2);
  // The fillers are neither single bytes nor merge results, and the first of them has id 256.
  // Passing true accepts such tokens.
  EXPECT_EQ(refusal_of([&] { vb::check_loose(t, check, false); }),
            "ValueError: id 256 is neither a single byte nor made by a merge");
  vb::check_loose(t, check, true);
}

#include "tokenizer/train/bpe_train.hpp"
#include "tokenizer/train/emit.hpp"

namespace bt = deruzo::tokenizer::train::bpe_train;
namespace emit = deruzo::tokenizer::train::emit;

TEST(PairHeap, OrderAndTies) {
  // With equal counts the flag decides whether the larger or the smaller key comes to the top.
  for (bool high : {false, true}) {
    bt::PairHeap h;
    h.break_ties_high = high;
    h.push(5, 300, 0);
    h.push(5, 299, 1);
    EXPECT_EQ(h.keys[0], high ? 300 : 299);
    // A higher count wins over any key, so ties are settled by key only among equal counts.
    h.push(6, 1, 2);
    EXPECT_EQ(h.keys[0], 1);
    h.pop();
    EXPECT_EQ(h.keys[0], high ? 300 : 299);
    h.pop();
    h.pop();
    EXPECT_TRUE(h.empty());
  }
  // Equal entries are not combined: two pushes need two pops.
  bt::PairHeap same;
  same.push(4, 7, 0);
  same.push(4, 7, 0);
  same.pop();
  EXPECT_EQ(same.counts.size(), 1u);
  EXPECT_EQ(same.keys[0], 7);
}

TEST(PairTable, GrowsAndFinds) {
  bt::PairTable t;
  // 512 keys fill exactly half of 1024 slots, and the mask is the slot count minus 1. The next new
  // key doubles the table.
  for (std::int64_t k = 0; k < 512; ++k) t.find_or_add(k * 1000003);
  EXPECT_EQ(t.mask, 1023);
  t.find_or_add(-5);
  EXPECT_EQ(t.mask, 2047);
  // Indices follow the order of insertion and must stay the same after the table has grown.
  for (std::int64_t k = 0; k < 512; ++k) EXPECT_EQ(t.find(k * 1000003), k);
  EXPECT_EQ(t.find(-5), 512);
  EXPECT_FALSE(t.find(12345).has_value());
  // Adding a known key returns its existing index.
  EXPECT_EQ(t.find_or_add(0), 0);
}

TEST(Emit, JsonStrings) {
  EXPECT_EQ(emit::json_ascii(""), "\"\"");
  EXPECT_EQ(emit::json_ascii("\\s\"x"), "\"\\\\s\\\"x\"");
  // A tab has a JSON escape, but this writer refuses it; only the quote and the backslash are
  // escaped in these cases.
  EXPECT_EQ(refusal_of([] { emit::json_ascii("a\tb"); }), "json_ascii: refusing to escape control character 9 in a\tb");
  EXPECT_EQ(refusal_of([] { emit::json_ascii("caf\xC3\xA9"); }), "json_ascii: byte 195 is not ASCII in caf\xC3\xA9");
  EXPECT_EQ(refusal_of([] { emit::json_ascii("\x7F"); }), "json_ascii: byte 127 is not ASCII in \x7F");
  const auto& table = bu::byte_to_codepoint();
  const std::vector<std::uint8_t> the{0x20, 0x74, 0x68, 0x65, 0x0A, 0x22, 0x5C};
  // The token is spelled through the byte table first, so the space becomes U+0120 and is written
  // as an escape with lower-case hex digits.
  EXPECT_EQ(emit::json_token(table, the, 0, 4), "\"\\u0120the\"");
  EXPECT_EQ(emit::json_token(table, the, 4, 1), "\"\\u010a\"");
  EXPECT_EQ(emit::json_token(table, the, 5, 2), "\"\\\"\\\\\"");
  EXPECT_EQ(emit::json_token(table, the, 0, 0), "\"\"");
  bt::TrainedVocabulary v;
  // Both strings hold a control character; the refusal names the last argument.
  EXPECT_EQ(refusal_of([&] { emit::render_tokenizer_json(v, "a\tb", "x\n"); }),
            "json_ascii: refusing to escape control character 10 in x\n");
  EXPECT_NE(emit::render_tokenizer_json(v, "p", "").find("\"content\":\"\","), std::string::npos);
}

TEST(Training, ArgumentChecksComeFirst) {
  const auto c = uc::builtin_unicode_classes();
  // Both numbers are out of range here, and the vocabulary size is the one reported.
  EXPECT_EQ(refusal_of([&] { bt::train_bpe({}, c, 100, 0, false); }),
            "train_bpe: vocab_size 100 is below the 256 single-byte tokens");
  EXPECT_EQ(refusal_of([&] { bt::train_bpe({}, c, 300, 0, false); }), "train_bpe: min_frequency 0 must be at least 1");
  // No text means no pairs to merge, so training stops at the 256 single bytes although 300 tokens
  // were allowed.
  const auto v = bt::train_bpe({}, c, 300, 1, false);
  EXPECT_EQ(v.starts.size(), 256u);
  EXPECT_EQ(v.distinct_pieces, 0);
}
