// Perfect hashing (hash and displace) for tables fixed at build time.
//
// The build step and the program share this header: the generator places every key in its own slot, the
// program finds a key's slot with one hash and one displacement, then compares the key stored there.
// Header-only and free of other project headers, so the build tool needs nothing else.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace app_context::phf {

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

// Seeded 64-bit hash of a key: a byte-wise multiply-xor pass, then a full-avalanche finaliser, so every
// output bit depends on every key byte and on the seed.
constexpr std::uint64_t hash(std::string_view key, std::uint64_t seed) noexcept {
    std::uint64_t h = seed ^ 0xcbf29ce484222325ULL ^ (static_cast<std::uint64_t>(key.size()) << 32);
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
        h ^= h >> 29;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

// The three 21-bit parts of a hash: which bucket, and the two terms the bucket's displacement mixes.
struct Parts {
    std::uint32_t g;
    std::uint32_t f1;
    std::uint32_t f2;
};

constexpr Parts split(std::uint64_t h) noexcept {
    constexpr std::uint64_t mask = (1U << 21) - 1;
    return {static_cast<std::uint32_t>((h >> 42) & mask), static_cast<std::uint32_t>((h >> 21) & mask),
            static_cast<std::uint32_t>(h & mask)};
}

// Unsigned arithmetic wraps by definition, which is what the slot formula wants.
constexpr std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1, std::uint32_t d2) noexcept {
    return d2 + f1 * d1 + f2;
}

// The only slot `key` can occupy in a table of `slots` entries, or nothing for an empty table. The caller
// still compares the key stored in that slot: a key that is not in the table lands on some other key's slot.
constexpr std::optional<std::size_t> slot_of(std::string_view key, std::uint64_t seed,
                                             std::span<const Displacement> displacements,
                                             std::size_t slots) noexcept {
    if (slots == 0 || displacements.empty()) {
        return std::nullopt;
    }
    const Parts p = split(hash(key, seed));
    const Displacement& d = displacements[p.g % displacements.size()];
    return displace(p.f1, p.f2, d.d1, d.d2) % slots;
}

// A finished layout: `slot_keys[i]` is the index (into the builder's input) of the key in slot i.
struct Layout {
    std::uint64_t seed = 0;
    std::vector<Displacement> displacements;
    std::vector<std::size_t> slot_keys;
};

// Average keys per bucket; five keeps the displacement list short while a placement is still quick to find.
inline constexpr std::size_t keys_per_bucket = 5;

namespace detail {

inline std::optional<Layout> try_seed(std::span<const std::string_view> keys, std::uint64_t seed) {
    const std::size_t n = keys.size();
    const std::size_t bucket_count = (n + keys_per_bucket - 1) / keys_per_bucket;
    std::vector<Parts> parts(n);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        parts[i] = split(hash(keys[i], seed));
        buckets[parts[i].g % bucket_count].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    Layout layout;
    layout.seed = seed;
    layout.displacements.resize(bucket_count);
    std::vector<bool> taken(n, false);
    std::vector<std::size_t> slot_keys(n, 0);
    std::vector<std::size_t> tried;
    for (std::size_t b : order) {
        const auto& members = buckets[b];
        if (members.empty()) {
            continue;
        }
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                tried.clear();
                bool fits = true;
                for (std::size_t k : members) {
                    const std::size_t slot = displace(parts[k].f1, parts[k].f2, d1, d2) % n;
                    if (taken[slot] || std::find(tried.begin(), tried.end(), slot) != tried.end()) {
                        fits = false;
                        break;
                    }
                    tried.push_back(slot);
                }
                if (!fits) {
                    continue;
                }
                for (std::size_t j = 0; j < members.size(); ++j) {
                    taken[tried[j]] = true;
                    slot_keys[tried[j]] = members[j];
                }
                layout.displacements[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) {
            return std::nullopt;
        }
    }
    layout.slot_keys = std::move(slot_keys);
    return layout;
}

}  // namespace detail

// Places every key in its own slot. Nothing when two keys are equal (no layout can tell them apart) or when
// no seed of the fixed sequence works, which for distinct keys does not happen in practice. The seed
// sequence is fixed, so the same keys always give the same layout.
inline std::optional<Layout> build(std::span<const std::string_view> keys) {
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        return std::nullopt;
    }
    if (keys.empty()) {
        return Layout{};
    }
    std::uint64_t seed = 0x2545f4914f6cdd1dULL;
    for (int attempt = 0; attempt < 4096; ++attempt) {
        if (auto layout = detail::try_seed(keys, seed)) {
            return layout;
        }
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    return std::nullopt;
}

}  // namespace app_context::phf
