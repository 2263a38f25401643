// The identity-trace writer: line format, digests, format line per writer, refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/host/kmeans_oracle.hpp"
#include "common/refusal.hpp"

namespace km = deruzo::cluster::host;
namespace fs = std::filesystem;

namespace {

// Removes this process's scratch directory when the test program ends.
struct ScratchCleanup {
  // Passing an error_code keeps a failed removal from throwing out of a destructor while the
  // program exits. The path must stay the same as the parent used in scratch_dir.
  ~ScratchCleanup() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("deruzo_kmeans_trace_" + std::to_string(::getpid())), ec);
  }
} scratch_cleanup;

// A file that cannot be opened reads as an empty string, so a missing trace fails in the
// comparison that follows.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Clears leftovers but does not create the directory, so tests can see whether the writer creates
// it, or leaves it absent when disabled. The process id keeps test programs running at the same
// time apart.
fs::path scratch_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("deruzo_kmeans_trace_" + std::to_string(::getpid())) / name;
  fs::remove_all(d);
  return d;
}

km::KMeansHostTrace on(const fs::path& p) { return {true, p.string(), 0}; }

// The digest is the last tab-separated field. A line without tabs comes back whole, because npos +
// 1 wraps to 0.
std::string digest_of(const std::string& line) { return line.substr(line.rfind('\t') + 1); }

}  // namespace

TEST(KMeansTrace, DigestsOfKnownLists) {
  struct Case {
    std::vector<std::uint32_t> words;
    const char* dtype;
    const char* digest;
  } cases[] = {
      {{}, "f32", "cbf29ce484222325"},
      {{0x3F800000u}, "f32", "4b72477f9c5c2f98"},
      {{0x3F800000u, 0x40000000u}, "f32", "097a69ee2da301d8"},
      {{0u}, "u32", "4d25767f9dce13f5"},
      {{0xFFFFFFFFu}, "i32", "994f76653e2a3951"},
  };
  const fs::path dir = scratch_dir("digests");
  km::KMeansHostTrace t = on(dir / "t.txt");
  // The writer's state goes in as an argument and comes back as the result, so each call must take
  // the value returned by the one before; dropping it would repeat a sequence number.
  for (const Case& c : cases) t = km::_record_words(t, "tag", c.dtype, c.words);
  std::istringstream lines(slurp(dir / "t.txt"));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "# format: deruzo-identity-trace v1");
  int seq = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    // The empty list still gets a full record, with count 0 and a digest of its own. Fields are
    // sequence number, tag, type, count and digest.
    EXPECT_EQ(line, std::to_string(seq) + "\ttag\t" + c.dtype + "\t" + std::to_string(c.words.size()) + "\t" +
                        c.digest);
    ++seq;
  }
  // Five records and one format line are the whole file, so the format line is not repeated
  // between records of one writer.
  EXPECT_FALSE(std::getline(lines, line));
  EXPECT_EQ(t.seq, 5);
}

TEST(KMeansTrace, TypedRecordsUseTheBitPatterns) {
  const fs::path dir = scratch_dir("typed");
  km::KMeansHostTrace t = on(dir / "t.txt");
  const std::vector<float> one = {1.0f};
  const std::vector<float> pz = {0.0f}, nz = {-0.0f};
  const std::vector<float> nan_a = {std::bit_cast<float>(0x7FC00000u)}, nan_b = {std::bit_cast<float>(0x7FC00001u)};
  const std::vector<std::uint32_t> zero_u = {0u};
  // As a 32-bit pattern -1 is 0xFFFFFFFF and 1.0f is 0x3F800000, so these records must show the
  // same digests as the raw words in the test above.
  const std::vector<std::int32_t> minus_one = {-1};
  t = km::record_f32(t, "a", one);
  t = km::record_u32(t, "b", zero_u);
  t = km::record_i32(t, "c", minus_one);
  t = km::record_f32(t, "pz", pz);
  t = km::record_f32(t, "nz", nz);
  t = km::record_f32(t, "nan_a", nan_a);
  t = km::record_f32(t, "nan_b", nan_b);
  std::istringstream lines(slurp(dir / "t.txt"));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // Seven records plus the format line, which is why record i is at got[i + 1].
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[1], "0\ta\tf32\t1\t4b72477f9c5c2f98");
  EXPECT_EQ(got[2], "1\tb\tu32\t1\t4d25767f9dce13f5");
  EXPECT_EQ(got[3], "2\tc\ti32\t1\t994f76653e2a3951");
  // +0 and -0 compare equal as floats, and the two NaNs differ in one payload bit; digests taken
  // from the bits must tell each pair apart.
  EXPECT_NE(digest_of(got[4]), digest_of(got[5]));
  EXPECT_NE(digest_of(got[6]), digest_of(got[7]));
}

TEST(KMeansTrace, HeaderBeforeFormatLineAndEveryWriterWritesItsOwn) {
  const fs::path dir = scratch_dir("writers");
  const fs::path path = dir / "deep" / "er" / "t.txt";  // parents are created
  const std::vector<float> v = {1.0f};
  // The header uses up no sequence number: the first record after it is still 0.
  km::KMeansHostTrace a = km::header(on(path), "first fit");
  a = km::record_f32(a, "x", v);
  a = km::record_f32(a, "x", v);  // a tag may repeat
  // A second writer on the same path appends. It starts again at 0 and writes its own format line
  // although the file already has one.
  km::KMeansHostTrace b = on(path);
  b = km::record_f32(b, "y", v);
  EXPECT_EQ(slurp(path),
            "# first fit\n"
            "# format: deruzo-identity-trace v1\n"
            "0\tx\tf32\t1\t4b72477f9c5c2f98\n"
            "1\tx\tf32\t1\t4b72477f9c5c2f98\n"
            "# format: deruzo-identity-trace v1\n"
            "0\ty\tf32\t1\t4b72477f9c5c2f98\n");
}

TEST(KMeansTrace, DisabledWriterTouchesNothing) {
  const fs::path dir = scratch_dir("disabled");
  km::KMeansHostTrace t{false, (dir / "sub" / "t.txt").string(), 0};
  const std::vector<float> v = {1.0f};
  t = km::header(t, "h");
  t = km::record_f32(t, "x", v);
  // A disabled writer hands its state back unchanged, and the check below shows that not even the
  // parent directory was made.
  EXPECT_EQ(t.seq, 0);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(KMeansTrace, UnopenablePathRefusesAndKeepsSeq) {
  const fs::path dir = scratch_dir("refuse");
  fs::create_directories(dir);
  { std::ofstream(dir / "file") << "x"; }
  // A regular file stands where a directory is needed, so the path cannot be opened whatever
  // permissions the test runs with.
  const std::string path = (dir / "file" / "sub" / "t.txt").string();
  km::KMeansHostTrace t = on(path);
  const std::vector<float> v = {1.0f};
  try {
    // The refusal is thrown before the assignment takes place, so `t` keeps its old state and the
    // sequence number is not used up.
    t = km::record_f32(t, "x", v);
    FAIL() << "no refusal";
  } catch (const deruzo::Refusal& r) {
    // Only the start of the message is compared, leaving the text after the path free.
    EXPECT_EQ(std::string(r.what()).rfind("Failed to open file '" + path + "'", 0), 0u) << r.what();
  }
  EXPECT_EQ(t.seq, 0);
  EXPECT_THROW(km::header(t, "h"), deruzo::Refusal);
}

TEST(KMeansTrace, WriterFromTheEnvironment) {
  unsetenv("DERUZO_IDENTITY_TRACE");
  EXPECT_FALSE(km::trace_from_env().enabled);
  // A variable that is set but empty counts as no trace, the same as an unset one.
  setenv("DERUZO_IDENTITY_TRACE", "", 1);
  EXPECT_FALSE(km::trace_from_env().enabled);
  // The path is only read back here and nothing is recorded to it. The last argument of 1 is
  // needed to replace the empty value set above.
  setenv("DERUZO_IDENTITY_TRACE", "/tmp/x/t.txt", 1);
  const km::KMeansHostTrace t = km::trace_from_env();
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.path, "/tmp/x/t.txt");
  EXPECT_EQ(t.seq, 0);
  unsetenv("DERUZO_IDENTITY_TRACE");
}

// Two digits is a minimum width: 7 gains a zero, and 105 keeps all its digits.
TEST(KMeansTrace, Pad2) {
  EXPECT_EQ(km::_trace_pad2(0), "00");
  EXPECT_EQ(km::_trace_pad2(7), "07");
  EXPECT_EQ(km::_trace_pad2(12), "12");
  EXPECT_EQ(km::_trace_pad2(105), "105");
}
