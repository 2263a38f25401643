#pragma once
// Op 21's grouped form: all category slots of one (fold, column, component) from one
// counting sort of the column, the same bits as the per-cell form.
#include <cstdint>

namespace deruzo::x_prep::host::target {

// Item i = (f·C + j)·M + c (slots: x_prep::target::TeEncSlots, as op 21's cell form;
// bucket_starts, bucket_rows and gathered unread): the encodings of categories
// 0 .. min(ncat_j, K) - 1 at out + ((f·C + j)·K + k)·M + c.
void te_enc_host_group(std::int64_t i, float* a, const std::int32_t* p);

// Items 0 .. groups - 1 of te_enc_host_group with each needed column sorted once (in
// parallel over columns) and shared read-only by the groups: the same cells and bits.
void te_enc_host_groups_shared(std::int64_t groups, float* a, const std::int32_t* p);

}  // namespace deruzo::x_prep::host::target
