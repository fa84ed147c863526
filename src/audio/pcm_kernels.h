// Shared by the implementations of the PCM inner loops. The wide ones are
// compiled with their own code generation flags, so they reach the per-sample
// rules only through the out-of-line plain loops below: an inline function or
// template instantiated there could be the copy the linker keeps for all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/pcm.h"

namespace quillon::audio::detail {

// The plain loops, also the tails of the wide ones.
void add_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t count);
void mul_scalar(const std::uint8_t* in, double factor, std::uint8_t* out, std::size_t count);
void accumulate_scalar(std::int32_t* acc, const std::uint8_t* in, std::size_t count);
void accumulate_saturating_scalar(std::int32_t* acc, const std::uint8_t* in, std::size_t count);
void narrow_scalar(const std::int32_t* acc, std::uint8_t* out, std::size_t count);

// The wide implementations, or nullptr where this build or CPU has none.
const PcmKernels* sse2_kernels();
const PcmKernels* avx2_kernels();

}  // namespace quillon::audio::detail
