// The vector kernels for one instruction set, included once per target by each translation
// unit that instantiates some of them (Highway's re-inclusion scheme, hence no plain include
// guard). The reference kernels' integer and float formulas lane by lane: lane i of a vector
// computes exactly what the reference computes for the i-th pixel.
//
// The generator is a modular product, so lane i starts i + 1 steps on (a power of the
// multiplier) and every lane steps by the multiplier raised to the number of pixels a block
// draws. Several independent vectors per block hide the latency of the products.
#if defined(SPALLOW_RENDER_VECTOR_KERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef SPALLOW_RENDER_VECTOR_KERNELS_INL_H_
#undef SPALLOW_RENDER_VECTOR_KERNELS_INL_H_
#else
#define SPALLOW_RENDER_VECTOR_KERNELS_INL_H_
#endif

#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "render/animated_noise.h"
#include "render/band.h"
#include "render/mixing.h"
#include "render/noise_generator.h"
#include "render/noise_sources.h"

HWY_BEFORE_NAMESPACE();
namespace spallow {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Pixels are read as 32-bit lanes; the byte at position k of a pixel is bits 8k to 8k + 7.
static_assert(std::endian::native == std::endian::little);

using DU = hn::ScalableTag<uint32_t>;
using DI = hn::RebindToSigned<DU>;
using DF = hn::RebindToFloat<DU>;
using VU = hn::Vec<DU>;
using VI = hn::Vec<DI>;
using VF = hn::Vec<DF>;

// A block draws at most this many vectors.
constexpr size_t kMaxVectors = 4;
constexpr size_t kMaxBlock = kMaxVectors * hn::MaxLanes(DU());

// The multiplier's powers that put lane p of a block at its pixel: single[p] = m^(p + 1) for
// one step per pixel, first[p] = m^(2p + 1) and second[p] = m^(2p + 2) for two.
struct PowerTables {
  uint32_t single[kMaxBlock];
  uint32_t first[kMaxBlock];
  uint32_t second[kMaxBlock];
  constexpr PowerTables() : single(), first(), second() {
    for (size_t p = 0; p < kMaxBlock; ++p) {
      single[p] = MultiplierPower(p + 1);
      first[p] = MultiplierPower(2 * p + 1);
      second[p] = MultiplierPower(2 * p + 2);
    }
  }
};
constexpr PowerTables kPowers;

// v's sign bit set: yes, else no. Highway's IfNegativeThenElse looks at the sign bit alone
// only where the processor blends by it; SSSE3 has no such blend and needs the whole mask.
HWY_INLINE VU IfSignBit(VU v, VU yes, VU no) {
  const DI di;
#if HWY_TARGET == HWY_SSSE3
  const VI mask = hn::BroadcastSignBit(hn::BitCast(di, v));
  return hn::IfThenElse(hn::RebindMask(DU(), hn::MaskFromVec(mask)), yes, no);
#else
  return hn::BitCast(
      DU(), hn::IfNegativeThenElse(hn::BitCast(di, v), hn::BitCast(di, yes), hn::BitCast(di, no)));
#endif
}

#if HWY_TARGET == HWY_SCALAR
// One lane: the 64-bit views of the other targets do not exist here, and none are needed.
HWY_INLINE VU MulModEach(VU s, VU c) {
  return hn::Set(DU(), MulMod(hn::GetLane(s), hn::GetLane(c)));
}
HWY_INLINE VU MulModAll(VU s, VU c) {
  return MulModEach(s, c);
}
#else
// MulMod per lane. With the multiplier doubled, the high half of each 64-bit product is
// p >> 31, and the low half of the plain 32-bit product masked is p & (2^31 - 1): the fold
// (p & m) + (p >> 31) then needs no shift. MulEven multiplies the even lanes; the odd ones are
// moved down first. Products stay below 2^62 for states and multipliers up to 2^31 - 1.
HWY_INLINE VU MulModLanes(VU s, VU c, VU doubled, VU doubledOdd) {
  const DU du;
  const VU modulus = hn::Set(du, kModulus);
  const VU even = hn::BitCast(du, hn::MulEven(s, doubled));
  const VU odd = hn::BitCast(du, hn::MulEven(hn::DupOdd(s), doubledOdd));
  const VU high = hn::OddEven(odd, hn::DupOdd(even));
#if HWY_TARGET == HWY_SSSE3
  // No 32-bit multiply here: the low halves of the doubled products, halved.
  (void)c;
  const hn::Repartition<uint64_t, DU> dw;
  const VU oddLow = hn::BitCast(du, hn::ShiftLeft<32>(hn::BitCast(dw, odd)));
  const VU low = hn::ShiftRight<1>(hn::OddEven(oddLow, even));
#else
  const VU low = hn::And(hn::Mul(s, c), modulus);
#endif
  const VU r = hn::Add(low, high);
  // r is below 2^32 - 1; from 2^31 up, (r & m) + (r >> 31) is r - m.
  return IfSignBit(r, hn::Sub(r, modulus), r);
}

HWY_INLINE VU MulModEach(VU s, VU c) {
  const VU doubled = hn::Add(c, c);
  return MulModLanes(s, c, doubled, hn::DupOdd(doubled));
}

// The same for a multiplier that every lane shares.
HWY_INLINE VU MulModAll(VU s, VU c) {
  const VU doubled = hn::Add(c, c);
  return MulModLanes(s, c, doubled, doubled);
}
#endif

// NoiseValue for states up to 2^31 - 1: s * 2^-30 - 1 is (s - 2^30) * 2^-30, whose integer
// part converts to float with the one rounding the double definition has.
HWY_INLINE VF NoiseLanes(VU s) {
  const DU du;
  const VI centred = hn::BitCast(DI(), hn::Sub(s, hn::Set(du, 1u << 30)));
  return hn::Mul(hn::ConvertTo(DF(), centred), hn::Set(DF(), 0x1p-30f));
}

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
// The processor's truncating conversion, which gives 0x80000000 for anything out of range.
HWY_INLINE __m128i TruncRaw(__m128 x) {
  return _mm_cvttps_epi32(x);
}
#if HWY_TARGET <= HWY_AVX2
HWY_INLINE __m256i TruncRaw(__m256 x) {
  return _mm256_cvttps_epi32(x);
}
#endif
#if HWY_TARGET <= HWY_AVX3
HWY_INLINE __m512i TruncRaw(__m512 x) {
  return _mm512_cvttps_epi32(x);
}
#endif
#endif

// TruncToInt32: truncation that saturates, with NaN giving 0.
HWY_INLINE VI TruncLanes(VF x) {
  const VF ordered = hn::IfThenElseZero(x == x, x);
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
  const DF df;
  // From 2^31 up the saturated result is the complement of 0x80000000; below -2^31 it is that.
  // One compare and one xor instead of the general fix-up of ConvertTo.
  const VI raw{TruncRaw(ordered.raw)};
  const auto tooLarge = ordered >= hn::Set(df, 2147483648.0f);
  return hn::Xor(raw, hn::BitCast(DI(), hn::VecFromMask(df, tooLarge)));
#else
  return hn::ConvertTo(DI(), ordered);  // saturates
#endif
}

template <OriginalAlphaMode kMix>
HWY_INLINE VI MixLanes(VU alpha, VF n, VF prepared) {
  const DF df;
  const VF a = hn::ConvertTo(df, hn::BitCast(DI(), alpha));
  if constexpr (kMix == OriginalAlphaMode::Add) {
    return TruncLanes(hn::Add(hn::Mul(n, prepared), a));
  } else if constexpr (kMix == OriginalAlphaMode::Clamp) {
    return TruncLanes(hn::Mul(hn::Add(hn::Mul(n, prepared), hn::Set(df, 1.0f)), a));
  } else if constexpr (kMix == OriginalAlphaMode::Scale) {
    return TruncLanes(hn::Mul(hn::Mul(a, prepared), n));
  } else {
    const DI di;
    const VI alphaI = hn::BitCast(di, alpha);
    const VI distance = hn::Min(alphaI, hn::Sub(hn::Set(di, 255), alphaI));
    return TruncLanes(hn::Add(hn::Mul(hn::Mul(prepared, hn::ConvertTo(df, distance)), n), a));
  }
}

// The byte to store, in the low byte of each lane; the bits above it are left as they come.
template <OverflowMode kOverflow>
HWY_INLINE VU ResolveLanes(VI v) {
  const DU du;
  const DI di;
  if constexpr (kOverflow == OverflowMode::Clip) {
    return hn::BitCast(du, hn::Min(hn::Max(v, hn::Zero(di)), hn::Set(di, 255)));
  } else if constexpr (kOverflow == OverflowMode::WrapBack) {
    // Bit 8 set: the complement, a triangular fold with period 512.
    return hn::BitCast(du, hn::Xor(v, hn::BroadcastSignBit(hn::ShiftLeft<23>(v))));
  } else {
    return hn::BitCast(du, v);
  }
}

template <int kAlphaByte>
HWY_INLINE VU AlphaOf(VU pixels) {
  if constexpr (kAlphaByte == 3) {
    return hn::ShiftRight<24>(pixels);
  } else {
    return hn::And(pixels, hn::Set(DU(), 0xFFu));
  }
}

// The pixels with only their alpha byte replaced by the low byte of each lane of alpha.
template <int kAlphaByte>
HWY_INLINE VU WithAlpha(VU pixels, VU alpha) {
  constexpr int kShift = 8 * kAlphaByte;
  const DU du;
  const VU alphaBits = hn::Set(du, 0xFFu << kShift);
#if HWY_TARGET == HWY_SCALAR
  return hn::Or(hn::AndNot(alphaBits, pixels), hn::And(hn::ShiftLeft<kShift>(alpha), alphaBits));
#else
  const hn::Repartition<uint8_t, DU> d8;
  const auto alphaByte = hn::MaskFromVec(hn::BitCast(d8, alphaBits));
  return hn::BitCast(du, hn::IfThenElse(alphaByte, hn::BitCast(d8, hn::ShiftLeft<kShift>(alpha)),
                                        hn::BitCast(d8, pixels)));
#endif
}

HWY_INLINE VU LoadPixels(const uint8_t* p) {
#if HWY_TARGET == HWY_SCALAR
  uint32_t word;
  std::memcpy(&word, p, 4);
  return hn::Set(DU(), word);
#else
  const hn::Repartition<uint8_t, DU> d8;
  return hn::BitCast(DU(), hn::LoadU(d8, p));
#endif
}

HWY_INLINE void StorePixels(VU pixels, uint8_t* p) {
#if HWY_TARGET == HWY_SCALAR
  const uint32_t word = hn::GetLane(pixels);
  std::memcpy(p, &word, 4);
#else
  const hn::Repartition<uint8_t, DU> d8;
  hn::StoreU(hn::BitCast(d8, pixels), d8, p);
#endif
}

// The states of a block's pixels from the state before them: lane p is state * powers[p].
HWY_INLINE VU StartLanes(uint32_t state, const uint32_t* powers) {
  const DU du;
  return MulModEach(hn::Set(du, state), hn::LoadU(du, powers));
}

// The generators of each noise type as vectors. Draw gives the noise values of the next
// kVectors * Lanes pixels, vector v lane i for pixel v * Lanes + i, and moves on past them.
class UniformDraws {
 public:
  static constexpr size_t kVectors = 4;

  explicit UniformDraws(const UniformRandomSource& source) {
    const size_t lanes = hn::Lanes(DU());
    for (size_t v = 0; v < kVectors; ++v) {
      state_[v] = StartLanes(source.state(), kPowers.single + v * lanes);
    }
  }

  HWY_INLINE void Draw(VF n[kVectors]) {
    const VU step = hn::Set(DU(), kPowers.single[kVectors * hn::Lanes(DU()) - 1]);
    for (size_t v = 0; v < kVectors; ++v) {
      n[v] = NoiseLanes(state_[v]);
      state_[v] = MulModAll(state_[v], step);
    }
  }

 private:
  VU state_[kVectors];
};

class SquaredDraws {
 public:
  static constexpr size_t kVectors = 2;

  explicit SquaredDraws(const SquaredRandomSource& source) {
    const size_t lanes = hn::Lanes(DU());
    for (size_t v = 0; v < kVectors; ++v) {
      first_[v] = StartLanes(source.state(), kPowers.first + v * lanes);
      second_[v] = StartLanes(source.state(), kPowers.second + v * lanes);
    }
  }

  HWY_INLINE void Draw(VF n[kVectors]) {
    const VU step = hn::Set(DU(), kPowers.second[kVectors * hn::Lanes(DU()) - 1]);
    for (size_t v = 0; v < kVectors; ++v) {
      n[v] = hn::Mul(NoiseLanes(second_[v]), NoiseLanes(first_[v]));
      first_[v] = MulModAll(first_[v], step);
      second_[v] = MulModAll(second_[v], step);
    }
  }

 private:
  VU first_[kVectors];
  VU second_[kVectors];
};

// Where a pixel's phase s = offset value + fraction falls: PickLanes with the lower lane 0, 1 or
// 2, where s of exactly 0 or 1 takes lanes 1 and 2.
struct Phase {
  VF s;
  hn::Mask<DF> atLeast0, above1;
  hn::Mask<DU> atLeast0U, above1U;
};

HWY_INLINE Phase PhaseOf(VU offsetState, VF fraction) {
  const DF df;
  const DU du;
  Phase phase;
  phase.s = hn::Add(NoiseLanes(offsetState), fraction);
  phase.atLeast0 = phase.s >= hn::Zero(df);
  phase.above1 = phase.s > hn::Set(df, 1.0f);
  phase.atLeast0U = hn::RebindMask(du, phase.atLeast0);
  phase.above1U = hn::RebindMask(du, phase.above1);
  return phase;
}

// Of three states for lower lanes 0, 1 and 2, the one the phase picks.
HWY_INLINE VU Pick(const Phase& phase, VU lane0, VU lane1, VU lane2) {
  return hn::IfThenElse(phase.above1U, lane2, hn::IfThenElse(phase.atLeast0U, lane1, lane0));
}

// The key value of a pixel from its key state(s): uniform, or the product of two steps.
template <size_t kSteps>
HWY_INLINE VF KeyValue(const VU (&state)[kSteps]) {
  if constexpr (kSteps == 1) {
    return NoiseLanes(state[0]);
  } else {
    return hn::Mul(NoiseLanes(state[1]), NoiseLanes(state[0]));
  }
}

// Blend of the picked pair at f = s + 1, s or s - 1.
HWY_INLINE VF BlendAt(const Phase& phase, VF lower, VF upper) {
  const DF df;
  const VF base = hn::IfThenElse(phase.above1, hn::Set(df, 1.0f),
                                 hn::IfThenElse(phase.atLeast0, hn::Zero(df), hn::Set(df, -1.0f)));
  const VF f = hn::Sub(phase.s, base);
  return hn::Add(hn::Mul(f, hn::Sub(upper, lower)), lower);
}

// a + b and a - b modulo 2^31 - 1 for a result that is a state of a key generator: such a state
// is never 0 modulo 2^31 - 1 (keys are multiples of 2^17 below 2^32), so the sums of values from
// 0 to 2^31 - 2 need one conditional correction each and land where MulMod would.
HWY_INLINE VU AddMod(VU a, VU b) {
  const VU sum = hn::Add(a, b);
  const VU reduced = hn::Sub(sum, hn::Set(DU(), kModulus));
  return IfSignBit(sum, reduced, sum);
}

HWY_INLINE VU SubMod(VU a, VU b) {
  const VU difference = hn::Sub(a, b);
  const VU raised = hn::Add(difference, hn::Set(DU(), kModulus));
  return IfSignBit(difference, raised, difference);
}

// What the animated generators step by over a block of kVectors vectors: the offset generator
// one step per pixel, the key generators kSteps.
struct AnimatedSteps {
  VU offset;
  VU key;
};

template <size_t kSteps>
HWY_INLINE AnimatedSteps AnimatedStepsOf(size_t vectors) {
  const DU du;
  const size_t block = vectors * hn::Lanes(du);
  return AnimatedSteps{
      hn::Set(du, kPowers.single[block - 1]),
      hn::Set(du, kSteps == 1 ? kPowers.single[block - 1] : kPowers.second[block - 1])};
}

// The offset generator and the four key generators, each stepped on its own; the key lanes a
// pixel does not use still step. Squared keys keep the states of both steps of a pixel.
template <NoiseShape kShape>
class AnimatedDraws {
 public:
  static constexpr size_t kSteps = kShape == NoiseShape::Squared ? 2 : 1;
  static constexpr size_t kVectors = kShape == NoiseShape::Squared ? 1 : 2;

  explicit AnimatedDraws(const AnimatedSource<kShape>& source) {
    const AnimatedNoise<kShape>& noise = source.noise();
    const size_t lanes = hn::Lanes(DU());
    for (size_t v = 0; v < kVectors; ++v) {
      offset_[v] = StartLanes(noise.offsetState(), kPowers.single + v * lanes);
      for (size_t k = 0; k < 4; ++k) {
        const uint32_t state = noise.laneStates()[k];
        if constexpr (kSteps == 1) {
          keys_[0][k][v] = StartLanes(state, kPowers.single + v * lanes);
        } else {
          keys_[0][k][v] = StartLanes(state, kPowers.first + v * lanes);
          keys_[1][k][v] = StartLanes(state, kPowers.second + v * lanes);
        }
      }
    }
    fraction_ = hn::Set(DF(), noise.fraction());
  }

  HWY_INLINE void Draw(VF n[kVectors]) {
    const AnimatedSteps steps = AnimatedStepsOf<kSteps>(kVectors);
    for (size_t v = 0; v < kVectors; ++v) {
      const Phase phase = PhaseOf(offset_[v], fraction_);
      VF w[2];  // lower, upper
      for (size_t side = 0; side < 2; ++side) {
        VU state[kSteps];
        for (size_t step = 0; step < kSteps; ++step) {
          const VU(&key)[4][kVectors] = keys_[step];
          state[step] = Pick(phase, key[side][v], key[side + 1][v], key[side + 2][v]);
        }
        w[side] = KeyValue(state);
      }
      n[v] = BlendAt(phase, w[0], w[1]);

      offset_[v] = MulModAll(offset_[v], steps.offset);
      for (size_t step = 0; step < kSteps; ++step) {
        for (size_t k = 0; k < 4; ++k) keys_[step][k][v] = MulModAll(keys_[step][k][v], steps.key);
      }
    }
  }

 private:
  VU offset_[kVectors];
  VU keys_[kSteps][4][kVectors];
  VF fraction_;
};

// The common case of the same: key states in arithmetic progression modulo 2^31 - 1 (every
// angle without cycling, short of the angles where the keys wrap). Multiplying by the
// multiplier's powers keeps a progression one, so lane k is lane 1 plus (k - 1) times the
// difference's own stream, and a pixel's pair is (lane 1 + c * difference) and that plus the
// difference, with c from -1 to 1. Two streams of products instead of four; squared keys take
// their second step from the picked pair.
template <NoiseShape kShape>
class ProgressionDraws {
 public:
  static constexpr size_t kSteps = kShape == NoiseShape::Squared ? 2 : 1;
  static constexpr size_t kVectors = kShape == NoiseShape::Squared ? 2 : 3;

  // Whether the key states of the source step by one common difference, and which.
  static bool Applies(const AnimatedSource<kShape>& source, uint32_t& difference) {
    const std::array<uint32_t, 4>& k = source.noise().laneStates();
    uint32_t d[3];
    for (size_t i = 0; i < 3; ++i)
      d[i] = k[i + 1] >= k[i] ? k[i + 1] - k[i] : k[i + 1] + kModulus - k[i];
    difference = d[0];
    return d[0] == d[1] && d[1] == d[2];
  }

  ProgressionDraws(const AnimatedSource<kShape>& source, uint32_t difference) {
    const AnimatedNoise<kShape>& noise = source.noise();
    const size_t lanes = hn::Lanes(DU());
    const uint32_t* keyPowers = kSteps == 1 ? kPowers.single : kPowers.first;
    for (size_t v = 0; v < kVectors; ++v) {
      offset_[v] = StartLanes(noise.offsetState(), kPowers.single + v * lanes);
      lane1_[v] = StartLanes(noise.laneStates()[1], keyPowers + v * lanes);
      difference_[v] = StartLanes(difference, keyPowers + v * lanes);
    }
    fraction_ = hn::Set(DF(), noise.fraction());
  }

  HWY_INLINE void Draw(VF n[kVectors]) {
    const AnimatedSteps steps = AnimatedStepsOf<kSteps>(kVectors);
    const VU multiplier = hn::Set(DU(), kMultiplier);
    for (size_t v = 0; v < kVectors; ++v) {
      const Phase phase = PhaseOf(offset_[v], fraction_);
      VU lower[kSteps], upper[kSteps];
      lower[0] = Pick(phase, SubMod(lane1_[v], difference_[v]), lane1_[v],
                      AddMod(lane1_[v], difference_[v]));
      upper[0] = AddMod(lower[0], difference_[v]);
      if constexpr (kSteps == 2) {
        lower[1] = MulModAll(lower[0], multiplier);
        upper[1] = MulModAll(upper[0], multiplier);
      }
      n[v] = BlendAt(phase, KeyValue(lower), KeyValue(upper));

      offset_[v] = MulModAll(offset_[v], steps.offset);
      lane1_[v] = MulModAll(lane1_[v], steps.key);
      difference_[v] = MulModAll(difference_[v], steps.key);
    }
  }

 private:
  VU offset_[kVectors];
  VU lane1_[kVectors];
  VU difference_[kVectors];
  VF fraction_;
};

template <class Source>
struct DrawsFor;
template <>
struct DrawsFor<UniformRandomSource> {
  using type = UniformDraws;
};
template <>
struct DrawsFor<SquaredRandomSource> {
  using type = SquaredDraws;
};
template <NoiseShape kShape>
struct DrawsFor<AnimatedSource<kShape>> {
  using type = AnimatedDraws<kShape>;
};

template <int kAlphaByte, OriginalAlphaMode kMix, OverflowMode kOverflow, class Draws>
HWY_INLINE void MixBlock(const uint8_t* in, uint8_t* out, Draws& draws, VF prepared) {
  const size_t lanes = hn::Lanes(DU());
  VF n[Draws::kVectors];
  draws.Draw(n);
  for (size_t v = 0; v < Draws::kVectors; ++v) {
    const VU pixels = LoadPixels(in + 4 * lanes * v);
    const VU alpha =
        ResolveLanes<kOverflow>(MixLanes<kMix>(AlphaOf<kAlphaByte>(pixels), n[v], prepared));
    StorePixels(WithAlpha<kAlphaByte>(pixels, alpha), out + 4 * lanes * v);
  }
}

// Far enough ahead that the lines arrive while the blocks before them are computed.
constexpr size_t kPrefetchAhead = 4096;

template <int kAlphaByte, OriginalAlphaMode kMix, OverflowMode kOverflow, class Source>
struct VectorKernel {
  using Draws = typename DrawsFor<Source>::type;

  template <class RowDraws>
  static void MixRow(const uint8_t* in, uint8_t* out, size_t total, RowDraws& draws,
                     float prepared) {
    static_assert(RowDraws::kVectors <= kMaxVectors);
    const VF amount = hn::Set(DF(), prepared);
    const size_t block = RowDraws::kVectors * hn::Lanes(DU());
    size_t done = 0;
    for (; done + block <= total; done += block) {
      for (size_t line = 0; line < 4 * block; line += 64) {
        __builtin_prefetch(in + 4 * done + kPrefetchAhead + line, 0);
        __builtin_prefetch(out + 4 * done + kPrefetchAhead + line, 1);
      }
      MixBlock<kAlphaByte, kMix, kOverflow>(in + 4 * done, out + 4 * done, draws, amount);
    }
    if (done < total) {
      // The last pixels as one whole block in a buffer: nothing is read or written past them.
      uint8_t tail[4 * kMaxBlock] = {};
      const size_t bytes = 4 * (total - done);
      std::memcpy(tail, in + 4 * done, bytes);
      MixBlock<kAlphaByte, kMix, kOverflow>(tail, tail, draws, amount);
      std::memcpy(out + 4 * done, tail, bytes);
    }
  }

  template <class AnySource>
  static bool MixProgressionRow(const uint8_t*, uint8_t*, size_t, const AnySource&, float) {
    return false;
  }
  template <NoiseShape kShape>
  static bool MixProgressionRow(const uint8_t* in, uint8_t* out, size_t total,
                                const AnimatedSource<kShape>& source, float prepared) {
    uint32_t difference;
    if (!ProgressionDraws<kShape>::Applies(source, difference)) return false;
    ProgressionDraws<kShape> draws(source, difference);
    MixRow(in, out, total, draws, prepared);
    return true;
  }

  struct Row {
    float prepared;
    void operator()(const uint8_t* in, uint8_t* out, int32_t count, Source& source,
                    const typename Source::Jump& rowJump) const {
      const auto total = static_cast<size_t>(count);
      if (!MixProgressionRow(in, out, total, source, prepared)) {
        Draws draws(source);
        MixRow(in, out, total, draws, prepared);
      }
      source.Skip(rowJump);
    }
  };
  static void Run(const BandJob& job) {
    const Row row{job.prepared};
    WalkRows<Source>(job, row);
  }
};

using VectorSelector = KernelSelector<VectorKernel, CopyKernel>;

}  // namespace HWY_NAMESPACE
}  // namespace spallow
HWY_AFTER_NAMESPACE();

#endif  // SPALLOW_RENDER_VECTOR_KERNELS_INL_H_
