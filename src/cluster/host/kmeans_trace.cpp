/*
 * Appends digests of recorded tensors to a text file, using a writer value that is passed in and
 * handed back instead of being changed in place. trace_from_env decides whether the writer is
 * enabled, and a disabled one is returned before any file work. The typed record functions view
 * their values as 32-bit words and meet in _record_words, which shares append_text with header. A
 * caller must carry each returned writer into the next call, because it holds the next sequence
 * number.
 */
#include "cluster/host/kmeans_trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/refusal.hpp"
#include "core/fnv1a.hpp"

namespace deruzo::cluster::host {

namespace {

// Appends `text` to `path` through a fresh open, creating missing parent directories.
void append_text(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    // The search starts at index 1 so that the root slash gives no empty name: "/a/b/t.txt" makes
    // "/a", then "/a/b". The file name has no slash after it and is left to open.
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
      ::mkdir(path.substr(0, pos).c_str(), 0777);  // existing directories are fine
    }
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    // Saved first, since building the message may allocate and change errno.
    const int err = errno;
    throw Refusal("Failed to open file '" + path + "': " + std::error_code(err, std::generic_category()).message());
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // One write may take only part of the text, so the loop goes on from the first unwritten byte.
    const ssize_t w = ::write(fd, p, left);
    if (w <= 0) break;  // write errors are not reported
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  ::close(fd);
}

template <class T>
std::span<const std::uint32_t> as_words(std::span<const T> v) {
  static_assert(sizeof(T) == 4);
  return {reinterpret_cast<const std::uint32_t*>(v.data()), v.size()};
}

}  // namespace

KMeansHostTrace trace_from_env() {
  KMeansHostTrace t;
  const char* p = std::getenv("DERUZO_IDENTITY_TRACE");
  if (p != nullptr && *p != '\0') {
    t.enabled = true;
    t.path = p;
  }
  return t;
}

std::uint64_t trace_digest(std::span<const std::uint32_t> words) {
  // x86-64 is little-endian: the words' memory is their little-endian bytes.
  return core::fnv1a64(reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes());
}

KMeansHostTrace header(KMeansHostTrace trace, std::string_view text) {
  if (!trace.enabled) return trace;
  append_text(trace.path, "# " + std::string(text) + "\n");
  return trace;
}

KMeansHostTrace _record_words(KMeansHostTrace trace, std::string_view tag, std::string_view dtype,
                              std::span<const std::uint32_t> words) {
  if (!trace.enabled) return trace;
  const std::uint64_t digest = trace_digest(words);
  // header leaves seq at 0, so its lines can stand above this one.
  if (trace.seq == 0) append_text(trace.path, "# format: deruzo-identity-trace v1\n");
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(digest));
  std::string line = std::to_string(trace.seq);
  line += '\t';
  line += tag;
  line += '\t';
  line += dtype;
  line += '\t';
  line += std::to_string(words.size());
  line += '\t';
  line += hex;
  line += '\n';
  append_text(trace.path, line);
  // Reached only when the append did not throw, so a refused record uses up no number.
  trace.seq += 1;
  return trace;
}

KMeansHostTrace record_f32(KMeansHostTrace trace, std::string_view tag, std::span<const float> values) {
  return _record_words(std::move(trace), tag, "f32", as_words(values));
}
KMeansHostTrace record_u32(KMeansHostTrace trace, std::string_view tag, std::span<const std::uint32_t> values) {
  return _record_words(std::move(trace), tag, "u32", values);
}
KMeansHostTrace record_i32(KMeansHostTrace trace, std::string_view tag, std::span<const std::int32_t> values) {
  return _record_words(std::move(trace), tag, "i32", as_words(values));
}

std::string _trace_pad2(std::int64_t n) { return (n <= 9 ? "0" : "") + std::to_string(n); }

}  // namespace deruzo::cluster::host
