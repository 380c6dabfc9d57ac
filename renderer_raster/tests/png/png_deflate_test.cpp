// The PNG row compressor: zlib's inflate must give back every input exactly;
// Huffman code lengths must be complete and within their limit; every
// instruction-set variant of the row filters must match the filters as
// defined for PNG.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "png_deflate.hpp"
#include "png_huffman.hpp"
#include "png_rows.hpp"

namespace {

using namespace renderer_raster;
using Bytes = std::vector<std::uint8_t>;

// Inflates a whole zlib stream whose result is `size` bytes long; fails the
// test if zlib reports an error, the stream ends early, or bytes are left over.
Bytes inflate_all(const Bytes& z, std::size_t size) {
    // One byte more than expected means a stream that inflates too long writes that extra byte, so
    // the caller's size check catches it.
    Bytes out(size + 1);
    // Zeroing the stream leaves zalloc, zfree and opaque null, which makes zlib use its default
    // allocator.
    z_stream s{};
    // inflateInit expects the zlib wrapper, so zlib_compress must produce the two-byte header and
    // the Adler-32 trailer as well as the deflate data.
    EXPECT_EQ(inflateInit(&s), Z_OK);
    s.next_in = const_cast<Bytef*>(z.data());
    s.avail_in = uInt(z.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    // Z_FINISH inflates everything in one call. Z_STREAM_END comes back only once the trailer has
    // been read and its checksum matched.
    const int rc = inflate(&s, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END) << (s.msg ? s.msg : "");
    EXPECT_EQ(s.avail_in, 0u) << "bytes after the stream";
    // Shrinking to total_out lets a short or overlong result show up as a size mismatch rather
    // than as trailing zero bytes.
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

void expect_round_trip(const Bytes& data, const DeflateSettings& settings, const std::string& what) {
    const Bytes z = zlib_compress(data, settings);
    // zlib_bound must be an upper limit on the compressed size for this length and these settings.
    // Callers size buffers with it, as the part test below does.
    EXPECT_LE(z.size(), zlib_bound(data.size(), settings)) << what;
    const Bytes back = inflate_all(z, data.size());
    // Asserting the sizes first means the comparison and std::mismatch below only ever walk two
    // equal-length ranges.
    ASSERT_EQ(back.size(), data.size()) << what;
    EXPECT_TRUE(back == data) << what << ": first difference at "
                              << (std::mismatch(back.begin(), back.end(), data.begin()).first - back.begin());
}

// Each byte is the low eight bits of one mt19937 draw, and every caller seeds its generator, so
// runs repeat exactly.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& v : b) v = std::uint8_t(rng());
    return b;
}

// Data built the way filtered rows look: runs, repeats at the matcher's
// distances and at others, short random stretches, and symbols drawn from
// a small alphabet.
Bytes structured_bytes(std::mt19937& rng, std::size_t n, std::size_t row) {
    Bytes b;
    b.reserve(n);
    auto pick = [&](std::size_t k) { return std::size_t(rng() % k); };
    while (b.size() < n) {
        // pick(4) is drawn first: one piece in four is up to 2000 bytes long, the rest up to 40.
        // Taking the minimum with what is left keeps the total at exactly n.
        const std::size_t len = std::min(n - b.size(), 1 + pick(pick(4) == 0 ? 2000 : 40));
        // Cases 2 and 3 share one branch, so copies come up twice as often as each other kind of
        // piece.
        switch (pick(6)) {
            case 0:
                for (std::size_t i = 0; i < len; ++i) b.push_back(std::uint8_t(rng()));
                break;
            case 1:
                b.insert(b.end(), len, std::uint8_t(pick(3) == 0 ? 0 : rng()));
                break;
            case 2:
            case 3: {
                // A row of 0 becomes 4, since a zero distance has no earlier byte to copy. The
                // random distance reaches up to 40000, past deflate's 32768-byte window.
                const std::size_t distances[] = {1, 4, row == 0 ? 4 : row, 1 + pick(40000)};
                const std::size_t d = distances[pick(4)];
                // A distance reaching back before the start skips the piece. The outer loop still
                // ends because every other kind of piece grows the buffer.
                if (d > b.size()) break;
                // Copying one byte at a time lets a piece run longer than its distance. Distance 1
                // thus makes a run, and distance 4 repeats one four-byte pixel.
                for (std::size_t i = 0; i < len; ++i) b.push_back(b[b.size() - d]);
                break;
            }
            case 4:
                for (std::size_t i = 0; i < len; ++i) b.push_back(std::uint8_t(pick(5)));
                break;
            default:
                // Bytes near the extremes, 0 or 253 to 255, as filtered rows often hold.
                for (std::size_t i = 0; i < len; ++i) b.push_back(std::uint8_t(rng() % 2 ? 0 : 255 - pick(3)));
                break;
        }
    }
    return b;
}

TEST(ZlibCompress, InflatesBackToTheInput) {
    std::mt19937 rng(7);
    const DeflateSettings plain{};
    // Fields are row_distance then block_bytes: a row repeat at 7681 bytes, in blocks of 256 KiB.
    const DeflateSettings rows{7681, std::size_t{256} << 10};
    // Tiny 1000-byte blocks force many block headers and Huffman tables, plus a row distance of
    // only 5.
    const DeflateSettings small_blocks{5, 1000};
    struct Case {
        std::string what;
        Bytes data;
        DeflateSettings settings;
    };
    // Three, four and five equal bytes sit at the edge of the shortest repeat deflate can encode.
    // The "several stored blocks" case holds 3 × 65535 + 17 bytes in one 1 MiB block, more than
    // the 65535 one stored block can carry.
    std::vector<Case> cases = {
        {"empty", {}, plain},
        {"one byte", {42}, plain},
        {"three bytes", {1, 1, 1}, plain},
        {"four equal bytes", {9, 9, 9, 9}, plain},
        {"five equal bytes", {9, 9, 9, 9, 9}, plain},
        {"zeros", Bytes(1 << 20, 0), plain},
        {"zeros in small blocks", Bytes(100000, 0), small_blocks},
        {"random", random_bytes(rng, 300000), plain},
        {"random in small blocks", random_bytes(rng, 20000), small_blocks},
        {"random, several stored blocks in one", random_bytes(rng, 3 * 65535 + 17), DeflateSettings{0, 1 << 20}},
        {"structured rows", structured_bytes(rng, 2 << 20, 7681), rows},
        {"structured, row beyond the window", structured_bytes(rng, 300000, 40000), DeflateSettings{40000, 65536}},
    };
    // Byte i is (i mod period) × 37, so period 3 gives 0, 37, 74, 0, 37, 74 and so on. These are
    // repeats at distances other than 1, 4 and the row.
    for (int period = 1; period <= 9; ++period) {
        Bytes b(70000);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(i % std::size_t(period) * 37);
        cases.push_back({"period " + std::to_string(period), b, plain});
    }
    for (const Case& c : cases) expect_round_trip(c.data, c.settings, c.what);
}

TEST(ZlibCompress, RandomInputsAndSettings) {
    std::mt19937 rng(20261216);
    // Row distances include 0, small odd values, 32768 (deflate's largest distance) and 32769,
    // just beyond it. Block sizes range from one byte to more than any stored block.
    const std::size_t rows[] = {0, 5, 16, 33, 7681, 32768, 32769};
    const std::size_t blocks[] = {1, 64, 1000, 65535, 65536, 300000};
    for (int i = 0; i < 400; ++i) {
        const DeflateSettings settings{rows[rng() % std::size(rows)], blocks[rng() % std::size(blocks)]};
        // Tiny blocks cost a Huffman code each: smaller inputs for those.
        const std::size_t most = settings.block_bytes < 1000 ? 5000 : 200000;
        // One case in eight is under 16 bytes, so tiny inputs are met under every setting.
        const std::size_t n = rng() % 8 == 0 ? rng() % 16 : rng() % most;
        const Bytes data = rng() % 5 == 0 ? random_bytes(rng, n) : structured_bytes(rng, n, settings.row_distance);
        expect_round_trip(data, settings,
                          "case " + std::to_string(i) + " (" + std::to_string(n) + " bytes, row " +
                              std::to_string(settings.row_distance) + ", block " +
                              std::to_string(settings.block_bytes) + ")");
        // The loop stops at the first failing case so that 400 cases do not bury it. The message
        // already names its size and settings.
        if (HasFailure()) return;
    }
}

TEST(ZlibCompress, IncompressibleDataGrowsOnlyByBlockFraming) {
    std::mt19937 rng(3);
    const Bytes data = random_bytes(rng, 1 << 20);
    // With 1 MiB of random data the bound works out to 1048576 + 5 × (16 + 5) + 6 = 1048687 bytes.
    const Bytes z = zlib_compress(data, DeflateSettings{});
    // Stored blocks: 5 bytes per 65535, plus the zlib header and trailer.
    EXPECT_LE(z.size(), data.size() + 5 * (data.size() / 65535 + 5) + 6);
}

TEST(ZlibCompress, RepeatsAtOtherDistancesCompressAfterIncompressibleData) {
    // Random bytes first, where looking for repeats does not pay, then 4 MiB
    // of a pattern repeating at a distance none of the fixed ones covers:
    // after at most a pause of the lookups, the pattern costs next to nothing.
    std::mt19937 rng(13);
    const std::size_t random_size = 3 << 20;
    Bytes data = random_bytes(rng, random_size);
    const Bytes pattern = random_bytes(rng, 2999);
    while (data.size() < random_size + (4 << 20)) data.insert(data.end(), pattern.begin(), pattern.end());
    const Bytes z = zlib_compress(data, DeflateSettings{7681});
    EXPECT_EQ(inflate_all(z, data.size()), data);
    // The random 3 MiB cannot shrink, so it may cost itself plus 0.1%, which is 3145 bytes. The 4
    // MiB of pattern must fit in the remaining 640 KiB.
    EXPECT_LT(z.size(), random_size + random_size / 1000 + (640u << 10));
}

TEST(ZlibCompress, RunsAndRowRepeatsCompressWell) {
    // A 1000 × 100 "image" of rows that repeat the row above at an offset
    // that no run or 4-byte repeat covers.
    std::mt19937 rng(11);
    const std::size_t row = 4001;
    Bytes data = random_bytes(rng, row);
    while (data.size() < 100 * row) data.push_back(data[data.size() - row]);
    // Under three rows in total means the 99 repeated rows together cost less than two rows of
    // output.
    EXPECT_LT(zlib_compress(data, DeflateSettings{row}).size(), 3 * row);
    EXPECT_LT(zlib_compress(Bytes(1 << 20, 7), DeflateSettings{}).size(), 2000u);
}

// Kraft sum of the lengths, in units of 2^-max.
std::uint64_t kraft(const std::vector<std::uint8_t>& lengths, unsigned max) {
    // A complete prefix code sums to exactly 2^max. For example, lengths {1, 2, 2} with max 3 give
    // 4 + 2 + 2 = 8. Zero lengths mark unused symbols and count nothing.
    std::uint64_t sum = 0;
    for (const auto l : lengths) {
        if (l != 0) sum += std::uint64_t{1} << (max - l);
    }
    return sum;
}

// The cost of an optimal, unlimited Huffman code, by merging.
std::uint64_t optimal_cost(const std::vector<std::uint32_t>& freq) {
    // Repeatedly merging the two smallest weights in a min-heap adds up frequency × depth. For
    // example, {1, 1, 2} merges to 2 (cost 2) and then to 4 (cost 6), which matches lengths 2, 2,
    // 1. Zero frequencies are skipped, and one symbol costs 0.
    std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> q;
    for (const auto f : freq) {
        if (f != 0) q.push(f);
    }
    std::uint64_t cost = 0;
    while (q.size() > 1) {
        const std::uint64_t a = q.top();
        q.pop();
        const std::uint64_t b = q.top();
        q.pop();
        cost += a + b;
        q.push(a + b);
    }
    return cost;
}

TEST(HuffmanLengths, CompleteWithinTheLimitAndOptimalWhenItDoesNotBind) {
    std::mt19937 rng(5);
    for (int i = 0; i < 300; ++i) {
        // Limit 7 is for the 19 code length symbols.
        const unsigned limit = i % 3 == 0 ? 7 : 15;
        // For limit 7 there are 2 to 19 symbols; for limit 15, 2 to 288, deflate's literal/length
        // alphabet size.
        const std::size_t n = 2 + rng() % (limit == 7 ? 18 : 287);
        std::vector<std::uint32_t> freq(n);
        switch (i % 4) {
            case 0: {  // Fibonacci weights force long codes without a limit
                std::uint32_t a = 1, b = 1;
                for (auto& f : freq) {
                    f = a;
                    // std::exchange moves b into a and stores the next term in b. The cap at 2^20
                    // keeps the later terms from overflowing 32 bits.
                    a = std::exchange(b, std::min<std::uint32_t>(a + b, 1u << 20));
                }
                std::shuffle(freq.begin(), freq.end(), rng);
                break;
            }
            case 1:
                for (auto& f : freq) f = rng() % 3 == 0 ? 0 : 1 + rng() % 1000;
                break;
            case 2:
                for (auto& f : freq) f = rng() % 10 == 0 ? std::uint32_t(rng() % 100000) : 0;
                break;
            default:
                for (auto& f : freq) f = 1 + rng() % 4;
                break;
        }
        // Prefilling with 99 means any entry huffman_lengths leaves unwritten fails the check
        // against the limit.
        std::vector<std::uint8_t> lengths(n, 99), free_lengths(n);
        huffman_lengths(freq, limit, lengths);
        // A limit of 30 serves as the unlimited reference code for the optimality checks.
        huffman_lengths(freq, 30, free_lengths);
        const std::size_t used = std::size_t(std::count_if(freq.begin(), freq.end(), [](auto f) { return f != 0; }));
        std::uint64_t cost = 0, free_cost = 0;
        for (std::size_t s = 0; s < n; ++s) {
            ASSERT_LE(lengths[s], limit);
            // With fewer than two used symbols the code still hands lengths to unused symbols, as
            // the next test expects, so presence is compared only from two up.
            if (used >= 2) {
                ASSERT_EQ(lengths[s] != 0, freq[s] != 0) << "symbol " << s;
            }
            cost += std::uint64_t(freq[s]) * lengths[s];
            free_cost += std::uint64_t(freq[s]) * free_lengths[s];
        }
        ASSERT_EQ(kraft(lengths, limit), std::uint64_t{1} << limit) << "case " << i;
        const unsigned deepest = *std::max_element(free_lengths.begin(), free_lengths.end());
        // If no free length reached 30, the limit did not act, so the free code must be optimal.
        // If its deepest length also fits under the real limit, the limited code must cost just as
        // much.
        if (used >= 2 && deepest < 30) {
            EXPECT_EQ(free_cost, optimal_cost(freq)) << "case " << i;
            if (deepest <= limit) {
                EXPECT_EQ(cost, free_cost) << "case " << i;
            }
        }
    }
}

TEST(HuffmanLengths, FewerThanTwoSymbolsStillMakeACompleteCode) {
    // 0 uses no symbol, 1 uses symbol 0, and 29 uses symbol 28, the last of the 30.
    for (const std::size_t used : {std::size_t{0}, std::size_t{1}, std::size_t{29}}) {
        std::vector<std::uint32_t> freq(30, 0);
        if (used != 0) freq[used - 1] = 5;
        std::vector<std::uint8_t> lengths(30);
        huffman_lengths(freq, 15, lengths);
        EXPECT_EQ(kraft(lengths, 15), 1u << 15) << used;
        // In every case two symbols get length 1, 2 × 2^14 = 2^15, which is the smallest complete
        // code.
        EXPECT_EQ(std::count(lengths.begin(), lengths.end(), 1), 2) << used;
        if (used != 0) {
            EXPECT_EQ(lengths[used - 1], 1) << used;
        }
    }
}

TEST(HuffmanCodes, CanonicalAndPrefixFree) {
    const std::vector<std::uint8_t> lengths = {3, 3, 3, 3, 3, 2, 4, 4};  // RFC 1951's example
    std::vector<std::uint16_t> codes(lengths.size());
    huffman_codes(lengths, codes);
    // Expected canonical codes are written most significant bit first.
    const unsigned expected[] = {0b010, 0b011, 0b100, 0b101, 0b110, 0b00, 0b1110, 0b1111};
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        unsigned reversed = 0;
        // Codes come back bit-reversed, as deflate sends Huffman codes from their first bit into a
        // least-significant-first stream. Reversing the low lengths[s] bits restores the written
        // order; for example, symbol 6 stored as 0111 reads 1110.
        for (unsigned b = 0; b < lengths[s]; ++b) reversed = reversed << 1 | ((codes[s] >> b) & 1);
        EXPECT_EQ(reversed, expected[s]) << "symbol " << s;
    }
}

// The filters as the PNG format defines them.
std::uint8_t reference_filter(PngFilter f, const Bytes& row, const Bytes& prior, std::size_t i) {
    const int x = row[i], b = prior[i];
    // a and c are the bytes one four-byte pixel to the left, in this row and the prior one. They
    // count as 0 for the first pixel.
    const int a = i >= 4 ? row[i - 4] : 0, c = i >= 4 ? prior[i - 4] : 0;
    switch (f) {
        case PngFilter::None: return std::uint8_t(x);
        case PngFilter::Sub: return std::uint8_t(x - a);
        case PngFilter::Up: return std::uint8_t(x - b);
        // a + b is never negative, so integer division floors, as the filter requires.
        case PngFilter::Average: return std::uint8_t(x - (a + b) / 2);
        case PngFilter::Paeth: {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            // Ties go to a, then b, then c. For example, a = 10, b = 20, c = 5 gives p = 25 and
            // distances 15, 5, 20, so b is chosen.
            const int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            return std::uint8_t(x - pred);
        }
    }
    return 0;
}

TEST(RowFilters, EveryVariantMatchesTheDefinition) {
    std::size_t count = 0;
    const row_kernels::Variant* variants = row_kernels::supported_variants(count);
    ASSERT_GE(count, 1u);
    std::mt19937 rng(9);
    for (int i = 0; i < 400; ++i) {
        // Lengths are whole pixels: 4 to 400 bytes for the first 100 cases, then up to 12000.
        const std::size_t n = 4 * (1 + (i < 100 ? std::size_t(i) : rng() % 3000));
        Bytes row(n), prior(n);
        // Extremes matter for Paeth's saturating arithmetic.
        auto value = [&] { return std::uint8_t(rng() % 4 == 0 ? (rng() % 2 ? 255 - rng() % 3 : rng() % 3) : rng()); };
        for (std::size_t k = 0; k < n; ++k) {
            row[k] = value();
            // Every seventh case repeats the row as its prior, so Up filters it to zeros.
            prior[k] = i % 7 == 0 ? row[k] : value();
        }
        // Whole rows, and the samples that long rows are costed on.
        std::uint64_t reference_costs[3][5] = {};
        constexpr std::size_t everies[3] = {1, 2, 4};
        for (std::size_t e = 0; e < 3; ++e) {
            for (int f = 0; f < 5; ++f) {
                for (std::size_t k = 0; k < n; ++k) {
                    // in_cost_sample picks which bytes count when only every e-th is costed. The
                    // reference and the variants must agree on the same bytes.
                    if (!renderer_raster::in_cost_sample(k, n, everies[e])) continue;
                    const std::uint8_t v = reference_filter(PngFilter(f), row, prior, k);
                    // A filtered byte is costed by its size as a signed value: 250 costs 6, 5
                    // costs 5 and 128 costs 128.
                    reference_costs[e][f] += v < 128 ? v : 256 - v;
                }
            }
        }
        for (std::size_t v = 0; v < count; ++v) {
            for (std::size_t e = 0; e < 3; ++e) {
                std::uint64_t costs[5];
                variants[v].costs(row.data(), prior.data(), n, everies[e], costs);
                for (int f = 0; f < 5; ++f) {
                    ASSERT_EQ(costs[f], reference_costs[e][f])
                        << variants[v].name << " filter " << f << " n " << n << " every " << everies[e];
                }
            }
            for (int f = 0; f < 5; ++f) {
                // to ranges from `from` up to n, so empty ranges are tested too. The byte after
                // the range in `out` is a sentinel.
                const std::size_t from = rng() % n, to = from + rng() % (n - from + 1);
                Bytes out(to - from + 1, 0xa5);
                variants[v].filter(PngFilter(f), row.data(), prior.data(), from, to, out.data());
                for (std::size_t k = from; k < to; ++k) {
                    ASSERT_EQ(out[k - from], reference_filter(PngFilter(f), row, prior, k))
                        << variants[v].name << " filter " << f << " byte " << k << " of " << n;
                }
                ASSERT_EQ(out.back(), 0xa5) << "wrote past the range";
            }
        }
    }
}

TEST(ChooseFilter, PicksTheFilterThatFlattensTheRow) {
    // Short rows are costed whole, long ones on a sample.
    for (const std::size_t n : {std::size_t{4 * 64}, std::size_t{4 * 1920}}) {
        Bytes ramp(n), flat(n, 200), zeros(n, 0), noise(n);
        // Each pixel is 3 above the one to its left, so Sub leaves 3s while Up over zeros leaves
        // the ramp itself.
        for (std::size_t i = 0; i < n; ++i) ramp[i] = std::uint8_t(i / 4 * 3);
        std::mt19937 rng(1);
        for (auto& v : noise) v = std::uint8_t(rng());
        struct Case {
            const char* what;
            const Bytes& row;
            const Bytes& prior;
            PngFilter expected;
        };
        const Case cases[] = {
            {"zeros", zeros, noise, PngFilter::None},
            {"same as the row above", noise, noise, PngFilter::Up},
            {"horizontal ramp", ramp, zeros, PngFilter::Sub},
            {"flat under noise", flat, noise, PngFilter::Sub},
        };
        for (const Case& c : cases) EXPECT_EQ(choose_filter(c.row.data(), c.prior.data(), n), c.expected) << c.what << ", " << n;
    }
}

}  // namespace

// A stream cut into parts compressed apart, joined as the PNG writer joins
// them: zlib inflates it whole, its checksum included, whatever the cuts.
TEST(DeflateParts, JoinedPartsInflateToTheWholeInput) {
    std::mt19937 rng(7);
    struct Case {
        std::string what;
        Bytes data;
        std::vector<std::size_t> cuts;  // part lengths; the rest is the last part
    } cases[] = {
        {"two halves", structured_bytes(rng, 200000, 961), {100000}},
        {"uneven parts, one of a single byte", structured_bytes(rng, 300000, 4097), {1, 70000, 3, 150000}},
        {"random bytes (stored blocks)", random_bytes(rng, 150000), {65535, 65536}},
        {"parts longer than a block", structured_bytes(rng, 3 << 20, 7681), {(1 << 20) + 5, 1 << 20}},
        {"runs only", Bytes(90000, 0), {30000, 30000}},
    };
    for (const auto& c : cases) {
        DeflateSettings settings;
        settings.row_distance = 961;
        // 0x78 0x01 is a zlib header for deflate with a 32 KiB window; 0x7801 is 31 × 991, as the
        // header check requires.
        Bytes z = {0x78, 0x01};
        // Adler-32 starts at 1, and each part's sum is folded in with the length of its bytes.
        std::uint32_t adler = 1;
        std::size_t at = 0;
        std::vector<std::size_t> lengths = c.cuts;
        // The last part takes whatever the listed cuts leave.
        lengths.push_back(c.data.size() - std::accumulate(c.cuts.begin(), c.cuts.end(), std::size_t{0}));
        for (std::size_t p = 0; p < lengths.size(); ++p) {
            // The source hands out the input in order from memory, advancing past each read.
            struct Memory final : ByteSource {
                const std::uint8_t* at;
                void read(std::uint8_t* out, std::size_t n) override {
                    std::memcpy(out, at, n);
                    at += n;
                }
            } source;
            source.at = c.data.data() + at;
            Bytes part(zlib_bound(lengths[p], settings));
            std::uint32_t part_adler = 0;
            // Only the last part is marked final, so only it closes the deflate stream. The
            // earlier parts must end on a byte boundary for plain concatenation to inflate.
            part.resize(deflate_part(source, lengths[p], settings, p + 1 == lengths.size(), part.data(), part_adler));
            EXPECT_EQ(part_adler, adler32(1, c.data.data() + at, uInt(lengths[p]))) << c.what << ", part " << p;
            z.insert(z.end(), part.begin(), part.end());
            adler = adler32_combine(adler, part_adler, lengths[p]);
            at += lengths[p];
        }
        EXPECT_EQ(adler, adler32(1, c.data.data(), uInt(c.data.size()))) << c.what;
        // The zlib trailer is the Adler-32 of the whole input, most significant byte first.
        for (int i = 0; i < 4; ++i) z.push_back(std::uint8_t(adler >> (24 - 8 * i)));
        EXPECT_TRUE(inflate_all(z, c.data.size()) == c.data) << c.what;
    }
}

TEST(DeflateParts, Adler32CombinesAsZlibDoes) {
    std::mt19937 rng(3);
    // Lengths around the modulus and far beyond it, and empty parts.
    for (std::size_t first : {0u, 1u, 65520u, 65521u, 200000u}) {
        for (std::size_t second : {0u, 1u, 5552u, 65521u, 65522u, 1000000u}) {
            const Bytes a = random_bytes(rng, first), b = random_bytes(rng, second);
            Bytes ab = a;
            ab.insert(ab.end(), b.begin(), b.end());
            const auto sum = [](const Bytes& v) { return std::uint32_t(adler32(1, v.data(), uInt(v.size()))); };
            // The length of the second part alone is what combining needs; the first part's length
            // never enters.
            EXPECT_EQ(adler32_combine(sum(a), sum(b), b.size()), sum(ab)) << first << " + " << second;
        }
    }
}
