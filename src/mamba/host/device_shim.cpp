#include "mamba/host/device_shim.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::mamba::host::device_shim {

namespace {

// Buffers of 2 MiB or more start on a 2 MiB boundary with huge pages advised (the runtime's
// large blocks, each a mapping that goes back on free): the stages touch every page of their
// records once, so first-touch faults, not arithmetic, would bound them.
float* allocate_storage(std::int64_t n) {
  constexpr std::size_t kHuge = std::size_t{1} << 21;
  if (n > static_cast<std::int64_t>((SIZE_MAX - kHuge) / sizeof(float))) throw std::bad_alloc();
  const std::size_t bytes = static_cast<std::size_t>(n > 1 ? n : 1) * sizeof(float);
  return static_cast<float*>(runtime::alloc_aligned(bytes, 64));
}

}  // namespace

void DeviceBuffer::FreeStorage::operator()(float* p) const { runtime::free_aligned(p); }

DeviceBuffer::DeviceBuffer(std::int64_t n) : storage_(allocate_storage(n)), data_(storage_.get()), length_(n) {}

void DeviceBuffer::fill(float value) {
  float* d = data_;
  core::parallel_split(length_, length_ < (std::int64_t{1} << 18) ? 1 : core::host_task_count(length_, 64),
                       [&](std::int64_t b, std::int64_t e) {
                         for (std::int64_t i = b; i < e; ++i) d[i] = value;
                       });
}

DeviceBuffer create_sub_buffer(const DeviceBuffer& buffer, std::int64_t offset, std::int64_t size) {
  // The end is formed in 128 bits so no offset or size near INT64_MAX wraps past the check.
  const __int128 end = static_cast<__int128>(offset) + size;
  if (offset < 0 || size < 0 || end > buffer.length())
    throw Refusal("mamba host: sub-buffer [" + std::to_string(offset) + ", " +
                  std::to_string(static_cast<long long>(end)) + ") outside a buffer of " +
                  std::to_string(buffer.length()));
  return DeviceBuffer(buffer.data() + offset, size);
}

std::vector<float> _read(const DeviceBuffer& buffer, std::int64_t n) {
  if (n > buffer.length())
    throw Refusal("mamba host: a GEMM operand of " + std::to_string(n) + " values from a buffer of " +
                  std::to_string(buffer.length()));
  if (n <= 0) return {};
  return std::vector<float>(buffer.data(), buffer.data() + n);
}

void DeviceContext::enqueue_copy(const DeviceBuffer& dst, const DeviceBuffer& src) const {
  if (dst.length() < src.length()) throw Refusal("mamba host: copy into a shorter buffer");
  if (src.length() <= 0 || dst.data() == src.data()) return;
  std::memmove(dst.data(), src.data(), static_cast<std::size_t>(src.length()) * sizeof(float));
}

void DeviceContext::enqueue_copy(const DeviceBuffer& dst, const float* src) const {
  if (dst.length() > 0) std::memcpy(dst.data(), src, static_cast<std::size_t>(dst.length()) * sizeof(float));
}

void DeviceContext::enqueue_copy(float* dst, const DeviceBuffer& src) const {
  if (src.length() > 0) std::memcpy(dst, src.data(), static_cast<std::size_t>(src.length()) * sizeof(float));
}

namespace {

std::string operand_message(std::int64_t count, std::int64_t length) {
  return "mamba host: a GEMM operand of " + std::to_string(count) + " values from a buffer of " +
         std::to_string(length);
}

}  // namespace

void identical_gemm_into(const DeviceContext&, const DeviceBuffer& C, const DeviceBuffer& A, const DeviceBuffer& B,
                         std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t op) {
  const std::int64_t mk = m * k, kn = k * n, mn = m * n;
  if (mk > A.length()) throw Refusal(operand_message(mk, A.length()));
  if (kn > B.length()) throw Refusal(operand_message(kn, B.length()));
  if (C.length() < mn) throw Refusal("mamba host: a GEMM output buffer shorter than m * n");
  if (mn <= 0) return;
  core::Placement placed;
  placed.write(C.data(), mn).read(A.data(), mk).read(B.data(), kn);
  const core::PlacedScope scope(placed);
  if (!scope.shared()) {
    gemm::host::gemm_host_rows_into(A.data(), B.data(), C.data(), op, m, n, k, false, -1);
    return;
  }
  // C meets an operand: the operands are copied first, as a device would read them before
  // the product lands.
  const std::vector<float> a = _read(A, mk), b = _read(B, kn);
  const std::vector<float> c = gemm::host::gemm_host_rows(a, b, op, m, n, k, false);
  std::memcpy(C.data(), c.data(), static_cast<std::size_t>(mn) * sizeof(float));
}

}  // namespace deruzo::mamba::host::device_shim
