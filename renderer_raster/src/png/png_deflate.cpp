// Deflate for filtered image rows. Greedy matching at the fixed distances,
// and through a one-entry hash table where that pays; one token per literal
// or match (symbols and extra bits packed in 32 bits); then per block the
// cheapest of dynamic Huffman, fixed Huffman and stored, costed exactly from
// the block's symbol counts.

#include "png_deflate.hpp"

#include "memory/kept_memory.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>

#include <emmintrin.h>
#include <libdeflate.h>

#include "png_huffman.hpp"

namespace renderer_raster {

namespace {

static_assert(std::endian::native == std::endian::little, "the bit writer stores little-endian words");

constexpr std::size_t window_size = 32768;
constexpr std::size_t min_match = 4;
constexpr std::size_t max_match = 258;
constexpr std::size_t max_stored = 65535;
// Readable bytes past the end of the data (vector loads) and past the
// written output (word-sized stores).
constexpr std::size_t slack = 32;

constexpr unsigned litlen_symbols = 286;
constexpr unsigned fixed_litlen_symbols = 288;
constexpr unsigned distance_symbols = 30;
constexpr unsigned end_of_block = 256;

constexpr std::array<std::uint8_t, 29> length_extra_bits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> distance_extra_bits = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> precode_order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Tokens: bits 23..31 the literal/length symbol; for lengths, bits 18..22 the
// length's extra bits, 13..17 the distance symbol, 0..12 its extra bits.
constexpr unsigned token_symbol_shift = 23;
constexpr unsigned token_length_extra_shift = 18;
constexpr unsigned token_distance_shift = 13;

// Token bits of each match length 3..258 (symbol and length extra bits).
struct LengthTable {
    std::array<std::uint32_t, max_match + 1> token{};
    LengthTable() {
        for (unsigned len = 3; len <= max_match; ++len) {
            unsigned symbol, extra = 0;
            if (len == max_match) {
                symbol = 285;
            } else if (len < 11) {
                symbol = 257 + (len - 3);
            } else {
                const unsigned l = len - 3;
                const unsigned top = unsigned(std::bit_width(l)) - 1;  // 3..7
                const unsigned bits = top - 2;
                symbol = 257 + 4 * (top - 1) + ((l >> bits) & 3);
                extra = l & ((1u << bits) - 1);
            }
            token[len] = symbol << token_symbol_shift | extra << token_length_extra_shift;
        }
    }
};

const LengthTable& length_table() {
    static const LengthTable table;
    return table;
}

// Token bits of a distance 1..32768 (symbol and extra bits).
std::uint32_t distance_token(std::size_t distance) {
    assert(distance >= 1 && distance <= window_size);
    const std::uint32_t d = std::uint32_t(distance - 1);
    if (d < 4) return d << token_distance_shift;
    const unsigned top = unsigned(std::bit_width(d)) - 1;
    const unsigned bits = top - 1;
    const std::uint32_t symbol = 2 * top + ((d >> bits) & 1);
    return symbol << token_distance_shift | (d & ((1u << bits) - 1));
}

[[gnu::always_inline]] inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

constexpr unsigned scan_bytes = 32;
constexpr unsigned scan_positions = scan_bytes - min_match + 1;

// Mask of the bytes equal at a and b among 32.
[[gnu::always_inline]] inline std::uint32_t equal32(const std::uint8_t* a, const std::uint8_t* b) {
    auto equal16 = [](const std::uint8_t* x, const std::uint8_t* y) {
        return std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(y)))));
    };
    return equal16(a, b) | equal16(a + 16, b + 16) << 16;
}

// Bytes equal at a and b, up to `limit`; reads up to 31 bytes past it.
[[gnu::always_inline]] inline std::size_t match_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
    std::size_t len = 0;
    while (len < limit) {
        const std::uint32_t differ = ~equal32(a + len, b + len);
        if (differ != 0) return std::min(limit, len + unsigned(std::countr_zero(differ)));
        len += 32;
    }
    return limit;
}

struct Block {
    std::array<std::uint32_t, fixed_litlen_symbols> litlen_freq{};
    std::array<std::uint32_t, distance_symbols> distance_freq{};
    std::uint32_t* tokens = nullptr;
    std::size_t token_count = 0;
};

struct Candidate {
    std::size_t distance;
    std::uint32_t token;
};

// Bit j (j < 29) set where the four bytes at p + j equal those at p + j − d.
[[gnu::always_inline]] inline std::uint32_t match_starts(const std::uint8_t* p, std::size_t d) {
    const std::uint32_t e = equal32(p, p - d);
    const std::uint32_t two = e & e >> 1;
    return two & two >> 2 & ((std::uint32_t{1} << scan_positions) - 1);
}

// Where each 4-byte value was last seen, as stream positions. Entries are
// only hints: a match is taken after its bytes are compared.
constexpr unsigned hash_bits = 14;
constexpr std::size_t hash_entries = std::size_t{1} << hash_bits;

[[gnu::always_inline]] inline std::uint32_t hash4(std::uint32_t v) { return (v * 2654435761u) >> (32 - hash_bits); }

// Hash lookups cost more than the rest of the matching together, and pay
// only where bytes repeat at other distances (text, patterns). They are
// counted against the literals their matches replace: when a period of
// lookups replaces fewer than three literals for four lookups, they pause.
// A period spans a whole window of input, so that repeats from as far back
// as a match reaches are seen after a pause.
constexpr std::uint32_t lookup_period = 2048;
constexpr std::size_t lookup_pause = std::size_t{512} << 10;

struct HashState {
    std::uint32_t* table = nullptr;
    bool on = true;
    std::uint32_t lookups = 0, replaced = 0;
    std::size_t period_from = 0, resume_at = 0;  // stream positions
};

struct Match {
    const std::uint8_t* start = nullptr;
    std::size_t length = 0;
    std::uint32_t distance_bits = 0;
};

// Greedy tokens for [begin, end), with `history` earlier bytes before begin
// and `position` the stream position of begin. 32 bytes are compared at once
// for every fixed distance; the positions before the next fixed-distance
// match are looked up in the hash table while that pays.
//
// Also built for processors with AVX2 and BMI2 (see x86_64_v3 below): their
// shifts by a register and three-operand vector forms take close to a third
// off the time of this and write_tokens.
[[gnu::always_inline]] inline void tokenize_kernel(const std::uint8_t* begin, const std::uint8_t* end, std::size_t history, std::size_t position,
              std::span<const Candidate> candidates, HashState& hash, Block& block) {
    const auto& lengths = length_table().token;
    std::uint32_t* tokens = block.tokens;
    auto& lf = block.litlen_freq;
    auto& df = block.distance_freq;
    std::uint32_t* const table = hash.table;
    // Literals counted alternately in a second table, so that runs of one
    // value do not wait on their own increments.
    std::array<std::uint32_t, 256> lf_odd{};
    auto available = [&](const std::uint8_t* at) __attribute__((always_inline)) {
        return std::size_t(at - begin) + history;
    };
    auto literal = [&](const std::uint8_t* at) __attribute__((always_inline)) {
        *tokens++ = std::uint32_t(*at) << token_symbol_shift;
        ++lf[*at];
    };
    auto literals = [&](const std::uint8_t* from, std::size_t n) __attribute__((always_inline)) {
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            tokens[0] = std::uint32_t(from[i]) << token_symbol_shift;
            tokens[1] = std::uint32_t(from[i + 1]) << token_symbol_shift;
            tokens += 2;
            ++lf[from[i]];
            ++lf_odd[from[i + 1]];
        }
        if (i < n) literal(from + i);
    };
    // Literals since the last match: a match from the hash table may start
    // among them.
    const std::uint8_t* literals_from = begin;
    // Takes the match; literals were emitted up to `emitted`, those from its
    // start on are taken back.
    auto take = [&](const Match& m, const std::uint8_t* emitted) __attribute__((always_inline)) {
        for (const std::uint8_t* at = m.start; at < emitted; ++at) {
            --tokens;
            --lf[*at];
        }
        const std::uint32_t t = lengths[m.length] | m.distance_bits;
        *tokens++ = t;
        ++lf[t >> token_symbol_shift];
        ++df[(t >> token_distance_shift) & 31];
        literals_from = m.start + m.length;
        return literals_from;
    };
    // The longest match at a fixed distance (the shortest distance on ties).
    auto fixed = [&](const std::uint8_t* at) __attribute__((always_inline)) {
        Match best{at};
        if (end - at < std::ptrdiff_t(min_match)) return best;
        const std::size_t limit = std::min(std::size_t(end - at), max_match);
        const std::uint32_t head = load32(at);
        // False once the match can grow no longer.
        auto try_distance = [&](const Candidate& c) __attribute__((always_inline)) {
            if (load32(at - c.distance) != head) return true;
            // Only a longer match counts: its first new byte must agree too.
            if (best.length != 0 && at[best.length] != at[best.length - c.distance]) return true;
            const std::size_t len = match_length(at, at - c.distance, limit);
            if (len > best.length) {
                best.length = len;
                best.distance_bits = c.token;
            }
            return len < limit;
        };
        if (candidates.size() == 3 && available(at) >= candidates[2].distance) {
            (void)(try_distance(candidates[0]) && try_distance(candidates[1]) && try_distance(candidates[2]));
            return best;
        }
        for (const Candidate& c : candidates) {
            if (c.distance > available(at) || !try_distance(c)) break;
        }
        return best;
    };
    // The match the hash table offers at `at`, grown back over the literals
    // before it; enters `at` into the table.
    auto hashed = [&](const std::uint8_t* at) __attribute__((always_inline)) {
        Match m{at};
        if (end - at < std::ptrdiff_t(min_match)) return m;
        ++hash.lookups;
        const std::uint32_t head = load32(at);
        const std::uint32_t here = std::uint32_t(position + std::size_t(at - begin));
        std::uint32_t& slot = table[hash4(head)];
        const std::uint32_t distance = here - slot;
        slot = here;
        // Checked without branches: most lookups find nothing.
        const bool usable = distance - 1 < std::min(window_size, available(at));
        const std::uint32_t seen = load32(at - (usable ? distance : 0));
        if (!usable || seen != head) return m;
        std::size_t len = match_length(at, at - distance, std::min(std::size_t(end - at), max_match));
        while (len < max_match && m.start > literals_from && available(m.start) > distance &&
               m.start[-1] == m.start[-1 - std::ptrdiff_t(distance)]) {
            --m.start;
            ++len;
        }
        m.length = len;
        m.distance_bits = distance_token(distance);
        return m;
    };
    // After each period of lookups: pause them if they did not pay.
    auto review = [&](const std::uint8_t* at) __attribute__((always_inline)) {
        const std::size_t here = position + std::size_t(at - begin);
        if (hash.lookups < lookup_period || here - hash.period_from < window_size) return;
        if (4 * hash.replaced < 3 * hash.lookups) {
            hash.on = false;
            hash.resume_at = here + lookup_pause;
        }
        hash.lookups = 0;
        hash.replaced = 0;
        hash.period_from = here;
    };

    const std::uint8_t* p = begin;
    while (p < end) {
        if (!hash.on && position + std::size_t(p - begin) >= hash.resume_at) {
            hash.on = true;
            hash.period_from = position + std::size_t(p - begin);
        }
        if (end - p >= std::ptrdiff_t(scan_bytes)) {
            std::uint32_t starts = 0;
            if (candidates.size() == 3 && available(p) >= candidates[2].distance) {
                // The usual case, unrolled: every distance reaches back into the data.
                starts = match_starts(p, candidates[0].distance) | match_starts(p, candidates[1].distance) |
                         match_starts(p, candidates[2].distance);
            } else {
                for (const Candidate& c : candidates) {
                    if (c.distance > available(p)) break;
                    starts |= match_starts(p, c.distance);
                }
            }
            const std::uint8_t* stop = p + (starts == 0 ? scan_positions : unsigned(std::countr_zero(starts)));
            if (!hash.on) {
                literals(p, std::size_t(stop - p));
                p = stop;
                if (starts == 0) continue;
            } else {
                Match h;
                for (; p < stop; ++p) {
                    h = hashed(p);
                    if (h.length != 0) break;
                    literal(p);
                }
                if (h.length != 0) {
                    // A hash match running into the fixed-distance match at
                    // `stop` is cut there when that one reaches further.
                    if (starts != 0 && h.start + h.length > stop) {
                        const Match f = fixed(stop);
                        if (h.start + h.length < stop + f.length) {
                            if (stop - h.start >= std::ptrdiff_t(min_match)) {
                                h.length = std::size_t(stop - h.start);
                                p = take(h, p);
                                hash.replaced += std::uint32_t(h.length);
                            } else {
                                for (; p < stop; ++p) literal(p);
                            }
                            review(p);
                            continue;
                        }
                    }
                    hash.replaced += std::uint32_t(starts != 0 ? std::min(h.start + h.length, stop) - h.start : h.length);
                    p = take(h, p);
                    review(p);
                    continue;
                }
                review(p);
                if (starts == 0) continue;
            }
        }
        if (const Match f = fixed(p); f.length != 0) {
            p = take(f, p);
            continue;
        }
        if (hash.on) {
            if (const Match h = hashed(p); h.length != 0) {
                hash.replaced += std::uint32_t(h.length);
                p = take(h, p);
                continue;
            }
        }
        literal(p++);
    }
    for (unsigned v = 0; v < 256; ++v) lf[v] += lf_odd[v];
    block.token_count = std::size_t(tokens - block.tokens);
}

class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) : out_(out) {}

    // At most 56 bits in all between flushes.
    void put(std::uint64_t bits, unsigned n) {
        buffer_ |= bits << count_;
        count_ += n;
    }
    void flush() {
        std::memcpy(out_, &buffer_, 8);
        out_ += count_ >> 3;
        buffer_ >>= count_ & ~7u;
        count_ &= 7;
    }
    // Pads to a byte boundary and flushes.
    void align() {
        count_ = (count_ + 7) & ~7u;
        flush();
    }
    // After align(): bytes straight to the output.
    void bytes(const std::uint8_t* p, std::size_t n) {
        assert(count_ == 0);
        std::memcpy(out_, p, n);
        out_ += n;
    }
    std::uint8_t* position() const { return out_; }

private:
    std::uint8_t* out_;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

struct Code {
    std::array<std::uint8_t, fixed_litlen_symbols> litlen_len{};
    std::array<std::uint16_t, fixed_litlen_symbols> litlen_code{};
    std::array<std::uint8_t, distance_symbols> distance_len{};
    std::array<std::uint16_t, distance_symbols> distance_code{};
};

const Code& fixed_code() {
    static const Code code = [] {
        Code c;
        for (unsigned s = 0; s < fixed_litlen_symbols; ++s) {
            c.litlen_len[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        }
        c.distance_len.fill(5);
        huffman_codes(c.litlen_len, c.litlen_code);
        huffman_codes(c.distance_len, c.distance_code);
        return c;
    }();
    return code;
}

// The run-length coded code lengths of a dynamic block header.
struct Header {
    unsigned hlit = 0, hdist = 0, hclen = 0;
    struct Item {
        std::uint8_t symbol, extra;
    };
    std::array<Item, litlen_symbols + distance_symbols> items;
    std::size_t item_count = 0;
    std::array<std::uint8_t, 19> precode_len{};
    std::array<std::uint16_t, 19> precode_code{};
};

constexpr std::array<std::uint8_t, 19> precode_extra_bits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 2, 3, 7};

void build_header(const Code& code, Header& h) {
    h.hlit = litlen_symbols;
    while (h.hlit > 257 && code.litlen_len[h.hlit - 1] == 0) --h.hlit;
    h.hdist = distance_symbols;
    while (h.hdist > 1 && code.distance_len[h.hdist - 1] == 0) --h.hdist;
    std::array<std::uint8_t, litlen_symbols + distance_symbols> lens;
    std::copy_n(code.litlen_len.begin(), h.hlit, lens.begin());
    std::copy_n(code.distance_len.begin(), h.hdist, lens.begin() + h.hlit);
    const std::size_t n = h.hlit + h.hdist;
    h.item_count = 0;
    auto item = [&](unsigned symbol, unsigned extra) {
        h.items[h.item_count++] = {std::uint8_t(symbol), std::uint8_t(extra)};
    };
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t len = lens[i];
        std::size_t run = 1;
        while (i + run < n && lens[i + run] == len) ++run;
        i += run;
        if (len == 0) {
            for (; run >= 11; run -= std::min<std::size_t>(run, 138)) item(18, unsigned(std::min<std::size_t>(run, 138) - 11));
            if (run >= 3) {
                item(17, unsigned(run - 3));
                run = 0;
            }
        } else {
            item(len, 0);
            --run;
            for (; run >= 3; run -= std::min<std::size_t>(run, 6)) item(16, unsigned(std::min<std::size_t>(run, 6) - 3));
        }
        for (; run > 0; --run) item(len, 0);
    }
    std::array<std::uint32_t, 19> freq{};
    for (std::size_t i = 0; i < h.item_count; ++i) ++freq[h.items[i].symbol];
    huffman_lengths(freq, 7, h.precode_len);
    huffman_codes(h.precode_len, h.precode_code);
    h.hclen = 19;
    while (h.hclen > 4 && h.precode_len[precode_order[h.hclen - 1]] == 0) --h.hclen;
}

std::uint64_t header_bits(const Header& h) {
    std::uint64_t bits = 5 + 5 + 4 + 3 * std::uint64_t(h.hclen);
    for (std::size_t i = 0; i < h.item_count; ++i) {
        bits += h.precode_len[h.items[i].symbol] + precode_extra_bits[h.items[i].symbol];
    }
    return bits;
}

std::uint64_t symbol_bits(const Block& b, const Code& c) {
    std::uint64_t bits = 0;
    for (unsigned s = 0; s < litlen_symbols; ++s) bits += std::uint64_t(b.litlen_freq[s]) * c.litlen_len[s];
    for (unsigned s = 0; s < distance_symbols; ++s) bits += std::uint64_t(b.distance_freq[s]) * c.distance_len[s];
    return bits;
}

std::uint64_t extra_bits(const Block& b) {
    std::uint64_t bits = 0;
    for (unsigned s = 257; s < litlen_symbols; ++s) bits += std::uint64_t(b.litlen_freq[s]) * length_extra_bits[s - 257];
    for (unsigned s = 0; s < distance_symbols; ++s) bits += std::uint64_t(b.distance_freq[s]) * distance_extra_bits[s];
    return bits;
}

std::uint64_t stored_bits(std::size_t n) {
    const std::size_t blocks = std::max<std::size_t>(1, (n + max_stored - 1) / max_stored);
    return blocks * (3 + 7 + 32) + 8 * std::uint64_t(n);
}

// Writes the block's tokens and its end code. Literal/length entries hold
// code | length << 16 | extra bit count << 24, distance entries the same;
// literal tokens carry no extra bits and take the zero distance entry, so one
// token needs no branch. Three literals (at most 45 bits) share a flush.
// Built twice, as tokenize is.
[[gnu::always_inline]] inline void write_tokens_kernel(BitWriter& writer, const Block& b, const Code& c) {
    std::array<std::uint32_t, fixed_litlen_symbols> litlen;
    for (unsigned s = 0; s < fixed_litlen_symbols; ++s) {
        const unsigned extra = s > end_of_block && s < litlen_symbols ? length_extra_bits[s - 257] : 0;
        litlen[s] = c.litlen_code[s] | std::uint32_t(c.litlen_len[s]) << 16 | extra << 24;
    }
    std::array<std::uint32_t, distance_symbols> distance;
    for (unsigned s = 0; s < distance_symbols; ++s) {
        distance[s] = c.distance_code[s] | std::uint32_t(c.distance_len[s]) << 16 | std::uint32_t(distance_extra_bits[s]) << 24;
    }
    BitWriter out = writer;  // in registers: stores to the output may alias the writer
    const std::uint32_t* t = b.tokens;
    const std::size_t count = b.token_count;
    std::size_t i = 0;
    while (i < count) {
        if (i + 3 <= count && ((t[i] | t[i + 1] | t[i + 2]) >> 31) == 0) {
            const std::uint32_t e0 = litlen[t[i] >> token_symbol_shift];
            const std::uint32_t e1 = litlen[t[i + 1] >> token_symbol_shift];
            const std::uint32_t e2 = litlen[t[i + 2] >> token_symbol_shift];
            const unsigned n0 = e0 >> 16, n1 = e1 >> 16, n2 = e2 >> 16;
            out.put(std::uint64_t(e0 & 0xffff) | std::uint64_t(e1 & 0xffff) << n0 | std::uint64_t(e2 & 0xffff) << (n0 + n1),
                    n0 + n1 + n2);
            out.flush();
            i += 3;
            continue;
        }
        const std::uint32_t token = t[i++];
        const unsigned symbol = token >> token_symbol_shift;
        const std::uint32_t e = litlen[symbol];
        std::uint64_t bits = e & 0xffff;
        unsigned n = (e >> 16) & 0xff;
        bits |= std::uint64_t((token >> token_length_extra_shift) & 31) << n;
        n += e >> 24;
        const std::uint32_t d = distance[(token >> token_distance_shift) & 31] & -std::uint32_t(symbol > end_of_block);
        bits |= std::uint64_t(d & 0xffff) << n;
        n += (d >> 16) & 0xff;
        bits |= std::uint64_t(token & 0x1fff) << n;
        n += d >> 24;
        out.put(bits, n);
        out.flush();
    }
    out.put(c.litlen_code[end_of_block], c.litlen_len[end_of_block]);
    out.flush();
    writer = out;
}

// The kernels twice: for x86-64-v3 processors and for any x86-64, chosen
// once at run time. Not by target_clones: its ifunc resolvers run before
// the sanitizers' runtimes are set up.
[[gnu::target("arch=x86-64-v3")]] void tokenize_v3(const std::uint8_t* begin, const std::uint8_t* end,
                                                   std::size_t history, std::size_t position,
                                                   std::span<const Candidate> candidates, HashState& hash,
                                                   Block& block) {
    tokenize_kernel(begin, end, history, position, candidates, hash, block);
}
void tokenize_baseline(const std::uint8_t* begin, const std::uint8_t* end, std::size_t history,
                       std::size_t position, std::span<const Candidate> candidates, HashState& hash, Block& block) {
    tokenize_kernel(begin, end, history, position, candidates, hash, block);
}
[[gnu::target("arch=x86-64-v3")]] void write_tokens_v3(BitWriter& writer, const Block& b, const Code& c) {
    write_tokens_kernel(writer, b, c);
}
void write_tokens_baseline(BitWriter& writer, const Block& b, const Code& c) { write_tokens_kernel(writer, b, c); }

bool x86_64_v3() {
    static const bool supported = __builtin_cpu_supports("x86-64-v3");
    return supported;
}

void tokenize(const std::uint8_t* begin, const std::uint8_t* end, std::size_t history, std::size_t position,
              std::span<const Candidate> candidates, HashState& hash, Block& block) {
    (x86_64_v3() ? tokenize_v3 : tokenize_baseline)(begin, end, history, position, candidates, hash, block);
}

void write_tokens(BitWriter& writer, const Block& b, const Code& c) {
    (x86_64_v3() ? write_tokens_v3 : write_tokens_baseline)(writer, b, c);
}

void write_block(BitWriter& out, Block& b, const std::uint8_t* data, std::size_t n, bool final) {
    b.litlen_freq[end_of_block] = 1;
    Code dynamic;
    huffman_lengths(std::span(b.litlen_freq).first(litlen_symbols), 15, std::span(dynamic.litlen_len).first(litlen_symbols));
    huffman_lengths(b.distance_freq, 15, dynamic.distance_len);
    huffman_codes(dynamic.litlen_len, dynamic.litlen_code);
    huffman_codes(dynamic.distance_len, dynamic.distance_code);
    Header header;
    build_header(dynamic, header);

    const std::uint64_t extra = extra_bits(b);
    const std::uint64_t dynamic_cost = 3 + header_bits(header) + symbol_bits(b, dynamic) + extra;
    const std::uint64_t fixed_cost = 3 + symbol_bits(b, fixed_code()) + extra;
    const std::uint64_t stored_cost = stored_bits(n);

    if (stored_cost < std::min(dynamic_cost, fixed_cost)) {
        std::size_t at = 0;
        do {
            const std::size_t len = std::min(max_stored, n - at);
            out.put(final && at + len == n ? 1 : 0, 3);
            out.align();
            const std::uint8_t lens[4] = {std::uint8_t(len), std::uint8_t(len >> 8), std::uint8_t(~len),
                                          std::uint8_t(~len >> 8)};
            out.bytes(lens, 4);
            out.bytes(data + at, len);
            at += len;
        } while (at < n);
        return;
    }
    if (fixed_cost <= dynamic_cost) {
        out.put((final ? 1 : 0) | 1 << 1, 3);
        write_tokens(out, b, fixed_code());
        return;
    }
    out.put((final ? 1 : 0) | 2 << 1, 3);
    out.put(header.hlit - 257, 5);
    out.put(header.hdist - 1, 5);
    out.put(header.hclen - 4, 4);
    out.flush();
    for (unsigned i = 0; i < header.hclen; ++i) {
        out.put(header.precode_len[precode_order[i]], 3);
        out.flush();
    }
    for (std::size_t i = 0; i < header.item_count; ++i) {
        const auto [symbol, extra_value] = header.items[i];
        out.put(header.precode_code[symbol], header.precode_len[symbol]);
        out.put(extra_value, precode_extra_bits[symbol]);
        out.flush();
    }
    write_tokens(out, b, dynamic);
}

// Per-thread window and token memory, kept between frames.
struct Workspace {
    std::unique_ptr<std::uint8_t[]> window;
    std::unique_ptr<std::uint32_t[]> tokens;
    std::unique_ptr<std::uint32_t[]> table = std::make_unique_for_overwrite<std::uint32_t[]>(hash_entries);
    std::size_t block_bytes = 0;

    void reserve(std::size_t block) {
        if (block == block_bytes) return;
        window.reset();
        tokens.reset();
        block_bytes = 0;
        window = std::make_unique<std::uint8_t[]>(window_size + block + slack);
        tokens = std::make_unique_for_overwrite<std::uint32_t[]>(block);
        block_bytes = block;
    }
};

struct WorkspaceBytes {
    std::size_t operator()(const std::unique_ptr<Workspace>& ws) const {
        return ws ? sizeof(Workspace) + hash_entries * 4 + (ws->block_bytes ? window_size + ws->block_bytes * 5 + slack : 0)
                  : 0;
    }
};

// Workspaces between blocks, as many as threads compress at once, within
// the raster memory bound.
using KeptWorkspaces = KeptMemory<std::unique_ptr<Workspace>, WorkspaceBytes>;

KeptWorkspaces& kept_workspaces() {
    static KeptWorkspaces* kept = new KeptWorkspaces(64, std::size_t{32} << 20);  // used until the process ends
    return *kept;
}

// A workspace for one run of blocks, a kept one when there is one.
struct HeldWorkspace {
    std::unique_ptr<Workspace> ws;
    HeldWorkspace() {
        if (auto kept = kept_workspaces().take(0)) ws = std::move(*kept);
        if (!ws) ws = std::make_unique<Workspace>();
    }
    ~HeldWorkspace() { kept_workspaces().give(std::move(ws)); }
    HeldWorkspace(const HeldWorkspace&) = delete;
    HeldWorkspace& operator=(const HeldWorkspace&) = delete;
};

}  // namespace

void release_deflate_workspaces() { kept_workspaces().clear(); }

std::size_t zlib_bound(std::size_t n, const DeflateSettings& settings) {
    const std::size_t blocks = n / std::max<std::size_t>(settings.block_bytes, 1) + 1;
    return 2 + 4 + n + 6 * (n / max_stored + blocks + 1) + slack;
}

namespace {

// Reads `total` bytes from `source` and writes them as deflate blocks; the
// last block is final when `final`. Matches never reach before the first
// byte read here. Returns the Adler-32 of the bytes, continued from `adler`.
std::uint32_t deflate_blocks(ByteSource& source, std::size_t total, const DeflateSettings& settings, BitWriter& bits,
                             bool final, std::uint32_t adler) {
    assert(settings.block_bytes > 0);
    const HeldWorkspace held;
    Workspace& ws = *held.ws;
    ws.reserve(settings.block_bytes);
    const std::size_t chunk_size = ws.block_bytes;

    std::array<Candidate, 3> candidates{{{1, distance_token(1)}, {4, distance_token(4)}, {0, 0}}};
    std::size_t candidate_count = 2;
    const std::size_t row = settings.row_distance;
    if (row > 4 && row <= window_size) candidates[candidate_count++] = {row, distance_token(row)};
    // The whole window stays readable for the hash table's matches.
    const std::size_t keep = window_size;
    std::uint8_t* const chunk = ws.window.get() + keep;

    std::size_t done = 0, history = 0;
    // Stale entries would only be hints, but the same input should give the same stream.
    std::fill_n(ws.table.get(), hash_entries, 0u);
    HashState hash;
    hash.table = ws.table.get();
    Block block;
    block.tokens = ws.tokens.get();
    do {
        const std::size_t n = std::min(chunk_size, total - done);
        source.read(chunk, n);
        adler = std::uint32_t(libdeflate_adler32(adler, chunk, n));
        block.litlen_freq.fill(0);
        block.distance_freq.fill(0);
        tokenize(chunk, chunk + n, history, done, std::span(candidates).first(candidate_count), hash, block);
        done += n;
        write_block(bits, block, chunk, n, final && done == total);
        if (done < total) {
            // The last `keep` bytes stay readable before the next chunk.
            if (n >= keep) {
                std::memcpy(ws.window.get(), chunk + n - keep, keep);
            } else {
                std::memmove(ws.window.get(), ws.window.get() + n, keep - n);
                std::memcpy(ws.window.get() + keep - n, chunk, n);
            }
            history = std::min(keep, history + n);
        }
    } while (done < total);
    return adler;
}

}  // namespace

std::size_t zlib_compress(ByteSource& source, std::size_t total, const DeflateSettings& settings, std::uint8_t* out) {
    BitWriter bits(out);
    bits.put(0x0178, 16);  // deflate, 32 KiB window, fastest
    bits.flush();
    const std::uint32_t adler = deflate_blocks(source, total, settings, bits, true, 1);
    bits.align();
    const std::uint8_t trailer[4] = {std::uint8_t(adler >> 24), std::uint8_t(adler >> 16), std::uint8_t(adler >> 8),
                                     std::uint8_t(adler)};
    bits.bytes(trailer, 4);
    return std::size_t(bits.position() - out);
}

std::size_t deflate_part(ByteSource& source, std::size_t total, const DeflateSettings& settings, bool last,
                         std::uint8_t* out, std::uint32_t& adler) {
    BitWriter bits(out);
    adler = deflate_blocks(source, total, settings, bits, last, 1);
    if (!last) {
        // An empty stored block: the part ends on a byte boundary.
        bits.put(0, 3);
        bits.align();
        static constexpr std::uint8_t empty[4] = {0, 0, 0xff, 0xff};
        bits.bytes(empty, 4);
    } else {
        bits.align();
    }
    return std::size_t(bits.position() - out);
}

std::uint32_t adler32_combine(std::uint32_t a, std::uint32_t b, std::size_t b_length) {
    constexpr std::uint64_t base = 65521;
    const std::uint64_t n = b_length % base;
    const std::uint64_t a_low = a & 0xffff, a_high = a >> 16, b_low = b & 0xffff, b_high = b >> 16;
    // low = a_low + b_low - 1; high = a_high + b_high + n * a_low - n, all mod base.
    const std::uint64_t low = (a_low + b_low + base - 1) % base;
    const std::uint64_t high = (a_high + b_high + n * a_low % base + base - n) % base;
    return std::uint32_t(high << 16 | low);
}

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> data, const DeflateSettings& settings) {
    struct Memory final : ByteSource {
        std::span<const std::uint8_t> rest;
        void read(std::uint8_t* out, std::size_t n) override {
            // memcpy's pointers must be valid even for no bytes, and an empty
            // input's data() may be null.
            if (n == 0) return;
            std::memcpy(out, rest.data(), n);
            rest = rest.subspan(n);
        }
    } memory;
    memory.rest = data;
    std::vector<std::uint8_t> out(zlib_bound(data.size(), settings));
    out.resize(zlib_compress(memory, data.size(), settings, out.data()));
    return out;
}

}  // namespace renderer_raster
