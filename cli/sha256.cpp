/*
 * Computes SHA-256 over data that arrives in pieces of any size. The constructor picks one of two
 * block compressors; both work on the same eight-word state, so the choice changes the speed and
 * not the digest. update passes whole 64-byte blocks straight from the caller's buffer and keeps a
 * tail of up to 63 bytes in pending_ for the next call. hexDigest sends its padding through
 * update, which changes the state, so it must be the last call on an object. sha256Hex runs the
 * whole sequence for one buffer.
 */
#include "cli/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace cli {
namespace {

// fourRounds reads this with _mm_load_si128, which needs a 16-byte boundary. Its t moves in steps
// of four words, so each load stays on one.
alignas(16) const std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t loadBigEndian(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// One round. Only d and h change: the caller passes the eight in turned
// roles instead of moving them all each round.
inline void compressRound(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
                          std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t constantPlusWord) {
    // The terms that do not wait for e first: e is the longest chain.
    std::uint32_t t1 = h + constantPlusWord + (g ^ (e & (f ^ g))) + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25));
    // d becomes the next round's e, and h, which t1 has already used, becomes the next round's a.
    // The sums wrap modulo 2^32, as the algorithm requires.
    d += t1;
    h = t1 + (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
}

// After eight renamings every variable holds its own role again.
inline void eightRounds(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d, std::uint32_t& e,
                        std::uint32_t& f, std::uint32_t& g, std::uint32_t& h, const std::uint32_t* w,
                        const std::uint32_t* k) {
    // Each call turns the arguments one place to the right: the h written here is passed as a in
    // the second call, and the d written here as e.
    compressRound(a, b, c, d, e, f, g, h, k[0] + w[0]);
    compressRound(h, a, b, c, d, e, f, g, k[1] + w[1]);
    compressRound(g, h, a, b, c, d, e, f, k[2] + w[2]);
    compressRound(f, g, h, a, b, c, d, e, k[3] + w[3]);
    compressRound(e, f, g, h, a, b, c, d, k[4] + w[4]);
    compressRound(d, e, f, g, h, a, b, c, k[5] + w[5]);
    compressRound(c, d, e, f, g, h, a, b, k[6] + w[6]);
    compressRound(b, c, d, e, f, g, h, a, k[7] + w[7]);
}

// Folds `count` consecutive 64-byte blocks into the state; a count of 0 leaves it unchanged.
// compressHardware must keep the same signature and result, since compress_ may hold either.
void compressPortable(std::uint32_t* state, const std::uint8_t* p, std::size_t count) {
    for (; count > 0; --count, p += 64) {
        // The whole schedule first: it does not wait for the rounds, so it
        // runs at full width, and the rounds then only load.
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(p + 4 * i);
        // Each word needs those 16, 15, 7 and 2 places back, so the array is filled upwards: w[16]
        // takes w[0], w[1], w[9] and w[14].
        for (int i = 16; i < 64; ++i) {
            std::uint32_t w15 = w[i - 15], w2 = w[i - 2];
            w[i] = w[i - 16] + (rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3)) + w[i - 7] +
                   (rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10));
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; t += 8) eightRounds(a, b, c, d, e, f, g, h, w + t, roundConstants + t);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(__x86_64__)
// Lets the marked functions use these instructions without requiring them of the rest of the file.
// A marked function may run only after detectHardware has returned true.
#define TAGWALK_SHA_TARGET __attribute__((target("sha,sse4.1")))

// Four rounds with the SHA instructions, which keep the state as the lanes
// (A,B,E,F) and (C,D,G,H), highest first, and do two rounds per
// instruction; the second pair's words are moved to the low lanes.
TAGWALK_SHA_TARGET inline void fourRounds(__m128i& abef, __m128i& cdgh, __m128i words, int t) {
    __m128i sums = _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(roundConstants + t)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sums);  // now holds (A,B,E,F) of round t + 2
    // After two rounds the old (A,B,E,F) is exactly the new (C,D,G,H), so the two registers swap
    // roles. The second instruction swaps them back, and each variable matches its name again.
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(sums, 0x0E));
}

// Words t..t+3 from the sixteen before them, oldest group first.
TAGWALK_SHA_TARGET inline __m128i nextWords(__m128i w0, __m128i w4, __m128i w8, __m128i w12) {
    // For t = 16, msg1 adds the mixed words 1 to 4 to words 0 to 3, and alignr picks words 9 to 12
    // across two registers. msg2 adds the part that depends on words 14 to 17, producing 16 and 17
    // on the way.
    __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w4), _mm_alignr_epi8(w12, w8, 4));
    return _mm_sha256msg2_epu32(partial, w12);
}

TAGWALK_SHA_TARGET void compressHardware(std::uint32_t* state, const std::uint8_t* p, std::size_t count) {
    // Reverses the bytes within each 32-bit lane: message words are big-endian, and x86 loads them
    // little-endian.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // The state lies in memory as a to h, but the instructions want it split as (A,B,E,F) and
    // (C,D,G,H). The reordering is done once for the whole run of blocks and undone once after it.
    __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
    __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
    __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);
    for (; count > 0; --count, p += 64) {
        const __m128i abefBefore = abef, cdghBefore = cdgh;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), byteSwap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), byteSwap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), byteSwap);
        fourRounds(abef, cdgh, w0, 0);
        fourRounds(abef, cdgh, w1, 4);
        fourRounds(abef, cdgh, w2, 8);
        fourRounds(abef, cdgh, w3, 12);
        // The four registers are a ring of the last sixteen words. Each step overwrites the oldest
        // group, and the next step needs the group just computed, so the order of the steps is
        // fixed.
        for (int t = 16; t < 64; t += 16) {
            w0 = nextWords(w0, w1, w2, w3);
            fourRounds(abef, cdgh, w0, t);
            w1 = nextWords(w1, w2, w3, w0);
            fourRounds(abef, cdgh, w1, t + 4);
            w2 = nextWords(w2, w3, w0, w1);
            fourRounds(abef, cdgh, w2, t + 8);
            w3 = nextWords(w3, w0, w1, w2);
            fourRounds(abef, cdgh, w3, t + 12);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }
    // Back to memory order, so that the next call and hexDigest find the state as compressPortable
    // would leave it.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#undef TAGWALK_SHA_TARGET
#endif

bool detectHardware() {
#if defined(__x86_64__)
    // The processor's own answer: clang 14's __builtin_cpu_supports knows
    // no "sha".
    unsigned eax, ebx, ecx, edx;
    // compressHardware also uses an SSE4.1 blend, so the SHA bit alone is not enough. __get_cpuid
    // returns 0 where the processor lacks the leaf, which counts as not available.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSE4_1)) return false;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA);
#else
    return false;
#endif
}

}  // namespace

bool Sha256::hardwareAvailable() {
    // The processor is asked once per process; threads that arrive together wait for the one
    // initialisation.
    static const bool available = detectHardware();
    return available;
}

Sha256::Sha256(Engine engine)
    : compress_(compressPortable),
      state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {
#if defined(__x86_64__)
    if (engine == Engine::fastest && hardwareAvailable()) compress_ = compressHardware;
#else
    (void)engine;
#endif
}

void Sha256::update(const void* data, std::size_t size) {
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
    totalBytes_ += size;
    // Blocks must be compressed in stream order, so an unfinished one is completed first. With 60
    // bytes pending and 10 given, 4 complete the block and 6 go on to the code below.
    if (pendingSize_ > 0) {
        std::size_t take = std::min(size, sizeof pending_ - pendingSize_);
        std::memcpy(pending_ + pendingSize_, p, take);
        pendingSize_ += take;
        p += take;
        size -= take;
        if (pendingSize_ < sizeof pending_) return;
        compress_(state_, pending_, 1);
        pendingSize_ = 0;
    }
    // All whole blocks in one call, so the state stays in registers.
    std::size_t blocks = size / 64;
    if (blocks > 0) compress_(state_, p, blocks);
    p += blocks * 64;
    size -= blocks * 64;
    if (size > 0) std::memcpy(pending_, p, size);
    pendingSize_ = size;
}

std::string Sha256::hexDigest() {
    // Taken before the padding passes through update, which would add it to totalBytes_.
    std::uint64_t bits = totalBytes_ * 8;
    std::uint8_t tail[72] = {0x80};
    // The 0x80 byte and zeros reach to 8 bytes before the end of a block. With 3 bytes pending the
    // padding is 53, and 3 + 53 + 8 = 64. With 60 pending the length no longer fits in this block,
    // so the padding is 60 and the total 128. The longest tail, at 56 pending, is 64 + 8 = 72
    // bytes, the size of the array.
    std::size_t padding = (pendingSize_ < 56 ? 56 : 120) - pendingSize_;
    for (int i = 0; i < 8; ++i) tail[padding + i] = std::uint8_t(bits >> (56 - 8 * i));
    update(tail, padding + 8);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (std::uint32_t word : state_) {
        for (int shift = 28; shift >= 0; shift -= 4) hex.push_back(digits[(word >> shift) & 0xF]);
    }
    return hex;
}

std::string sha256Hex(const void* data, std::size_t size) {
    Sha256 hash;
    hash.update(data, size);
    return hash.hexDigest();
}

}  // namespace cli
