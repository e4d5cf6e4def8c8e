#pragma once
// The object type behind velmora::json: members stay in the order they were added (replies keep their keys in
// field order), and an object past a few members is also found through a hash index, so that building or
// reading an object of n keys takes time linear in n. Below that size a lookup scans the few members, which
// is all a small reply needs.
#include <nlohmann/ordered_map.hpp>

#include <compare>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmora {

namespace json_index {

// A keyed hash of a member name. The key is random per process, so outside text cannot choose names that all
// land on one slot and make the index a slow list again.
uint64_t key_hash(std::string_view name) noexcept;

// Open addressing over positions in the member list: each slot holds a member's position + 1 (0 = empty) and
// the low 32 bits of its name's hash. A name given twice (a reader that keeps repeats) is indexed at its
// first position, which is what a scan from the front would find.
class Slots {
public:
    static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

    Slots() = default;
    Slots(const Slots& o) : mask_(o.mask_), used_(o.used_) {
        if (o.slots_) {
            slots_.reset(new Slot[o.mask_ + 1]);
            std::memcpy(slots_.get(), o.slots_.get(), sizeof(Slot) * (o.mask_ + 1));
        }
    }
    Slots(Slots&& o) noexcept
        : slots_(std::move(o.slots_)), mask_(std::exchange(o.mask_, 0)), used_(std::exchange(o.used_, 0)) {}
    Slots& operator=(Slots o) noexcept {
        swap(o);
        return *this;
    }
    void swap(Slots& o) noexcept {
        std::swap(slots_, o.slots_);
        std::swap(mask_, o.mask_);
        std::swap(used_, o.used_);
    }

    bool active() const noexcept { return slots_ != nullptr; }
    void clear() noexcept {
        slots_.reset();
        mask_ = used_ = 0;
    }

    // The position of the member named `name` (hash h), or kNone.
    template <class NameAt> uint32_t find(std::string_view name, uint64_t h, const NameAt& name_at) const {
        const auto h32 = static_cast<uint32_t>(h);
        for (uint32_t i = h32 & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.pos == 0) return kNone;
            if (s.hash == h32 && name_at(s.pos - 1) == name) return s.pos - 1;
        }
    }

    // Indexes the member at `pos` unless its name is indexed already; returns the position that holds it.
    template <class NameAt>
    uint32_t insert(std::string_view name, uint64_t h, uint32_t pos, const NameAt& name_at) {
        if ((used_ + 1) * 2 > mask_ + 1) grow();
        const auto h32 = static_cast<uint32_t>(h);
        for (uint32_t i = h32 & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.pos == 0) {
                s = Slot{pos + 1, h32};
                ++used_;
                return pos;
            }
            if (s.hash == h32 && name_at(s.pos - 1) == name) return s.pos - 1;
        }
    }

    // Indexes positions 0 … n-1 afresh.
    template <class NameAt> void rebuild(size_t n, const NameAt& name_at) {
        clear();
        uint32_t capacity = 64;
        while (capacity < 2 * n)
            capacity *= 2;
        slots_.reset(new Slot[capacity]());
        mask_ = capacity - 1;
        for (size_t p = 0; p < n; ++p) {
            const std::string_view name = name_at(p);
            insert(name, key_hash(name), static_cast<uint32_t>(p), name_at);
        }
    }

private:
    struct Slot {
        uint32_t pos = 0;
        uint32_t hash = 0;
    };

    // Doubles the table; the stored hashes place the members again without hashing a name.
    void grow() {
        const uint32_t capacity = (mask_ + 1) * 2;
        std::unique_ptr<Slot[]> next(new Slot[capacity]());
        for (uint32_t i = 0; i <= mask_; ++i) {
            const Slot& s = slots_[i];
            if (s.pos == 0) continue;
            uint32_t j = s.hash & (capacity - 1);
            while (next[j].pos != 0)
                j = (j + 1) & (capacity - 1);
            next[j] = s;
        }
        slots_ = std::move(next);
        mask_ = capacity - 1;
    }

    std::unique_ptr<Slot[]> slots_;
    uint32_t mask_ = 0;
    uint32_t used_ = 0;
};

} // namespace json_index

// What a member is looked up by: any text type.
template <class K>
concept MemberName = std::is_convertible_v<const K&, std::string_view>;

// The members are nlohmann's ordered_map (a vector in insertion order), so iteration, erasure and comparison
// behave exactly as with nlohmann::ordered_json; only finding a name is different. Every change of the
// members goes through this class, which keeps the index in step; reading never changes it, so a value may be
// read from several threads at once.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedOrderedMap {
    using Members = nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>;

public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = typename Members::value_type;
    using size_type = typename Members::size_type;
    using difference_type = typename Members::difference_type;
    using allocator_type = typename Members::allocator_type;
    using reference = typename Members::reference;
    using const_reference = typename Members::const_reference;
    using pointer = typename Members::pointer;
    using const_pointer = typename Members::const_pointer;
    using iterator = typename Members::iterator;
    using const_iterator = typename Members::const_iterator;
    using key_compare = std::equal_to<>; // lookups by any text type, as with ordered_map

    // From this many members on, names are found through the index.
    static constexpr size_type kIndexFrom = 16;

    IndexedOrderedMap() = default;
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    IndexedOrderedMap(It first, It last) {
        if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                        typename std::iterator_traits<It>::iterator_category>)
            members_.reserve(static_cast<size_type>(std::distance(first, last)));
        for (; first != last; ++first)
            members_.emplace_back(*first);
        reindex();
    }
    IndexedOrderedMap(std::initializer_list<value_type> init) : IndexedOrderedMap(init.begin(), init.end()) {}

    iterator begin() noexcept { return members_.begin(); }
    iterator end() noexcept { return members_.end(); }
    const_iterator begin() const noexcept { return members_.begin(); }
    const_iterator end() const noexcept { return members_.end(); }
    const_iterator cbegin() const noexcept { return members_.cbegin(); }
    const_iterator cend() const noexcept { return members_.cend(); }

    size_type size() const noexcept { return members_.size(); }
    bool empty() const noexcept { return members_.empty(); }
    size_type max_size() const noexcept { return members_.max_size(); }
    void reserve(size_type n) { members_.reserve(n); }
    size_type capacity() const noexcept { return members_.capacity(); }
    void clear() noexcept {
        members_.clear();
        index_.clear();
    }

    template <MemberName K> iterator find(const K& name) {
        return begin() + static_cast<difference_type>(position_of(std::string_view(name)));
    }
    template <MemberName K> const_iterator find(const K& name) const {
        return begin() + static_cast<difference_type>(position_of(std::string_view(name)));
    }
    template <MemberName K> size_type count(const K& name) const {
        return position_of(std::string_view(name)) == size() ? 0 : 1;
    }

    template <MemberName K> T& at(const K& name) {
        auto it = find(name);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }
    template <MemberName K> const T& at(const K& name) const {
        auto it = find(name);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }
    template <MemberName K> T& operator[](K&& name) {
        return try_emplace(std::forward<K>(name)).first->second;
    }
    template <MemberName K> const T& operator[](const K& name) const { return at(name); }

    // Adds the member unless the name is there; the value is made only when it is added.
    template <MemberName K, class... Args> std::pair<iterator, bool> try_emplace(K&& name, Args&&... args) {
        const std::string_view n(name);
        if (!index_.active()) {
            for (auto it = members_.begin(); it != members_.end(); ++it)
                if (std::string_view(it->first) == n) return {it, false};
            append_member(std::forward<K>(name), std::forward<Args>(args)...);
            if (size() == kIndexFrom) reindex();
            return {std::prev(end()), true};
        }
        const uint64_t h = json_index::key_hash(n);
        if (const uint32_t p = index_.find(n, h, name_at()); p != json_index::Slots::kNone)
            return {begin() + p, false};
        append_member(std::forward<K>(name), std::forward<Args>(args)...);
        if (index_.active())
            index_.insert(std::string_view(members_.back().first), h, static_cast<uint32_t>(size() - 1),
                          name_at());
        return {std::prev(end()), true};
    }
    template <MemberName K, class V> std::pair<iterator, bool> emplace(K&& name, V&& value) {
        return try_emplace(std::forward<K>(name), std::forward<V>(value));
    }
    std::pair<iterator, bool> insert(const value_type& member) {
        return try_emplace(member.first, member.second);
    }
    template <class InputIt, class = typename std::iterator_traits<InputIt>::iterator_category>
    void insert(InputIt first, InputIt last) {
        for (; first != last; ++first)
            insert(*first);
    }

    // Adds the member at the end even when the name is there already (a reader that keeps repeated names);
    // lookups go on finding the first. Also the quick way to build an object whose names are known to differ.
    template <MemberName K, class V> iterator append(K&& name, V&& value) {
        append_member(std::forward<K>(name), std::forward<V>(value));
        if (index_.active()) {
            const std::string_view n(members_.back().first);
            index_.insert(n, json_index::key_hash(n), static_cast<uint32_t>(size() - 1), name_at());
        } else if (size() == kIndexFrom) {
            reindex();
        }
        return std::prev(end());
    }

    // Removing shifts the later members, so the index is made again: the same order of work as the shift.
    iterator erase(iterator pos) {
        auto next = members_.erase(pos);
        reindex();
        return next;
    }
    iterator erase(iterator first, iterator last) {
        auto next = members_.erase(first, last);
        reindex();
        return next;
    }
    template <MemberName K> size_type erase(const K& name) {
        auto it = find(name);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }

    void swap(IndexedOrderedMap& o) noexcept {
        members_.swap(o.members_);
        index_.swap(o.index_);
    }
    friend void swap(IndexedOrderedMap& a, IndexedOrderedMap& b) noexcept { a.swap(b); }

    friend bool operator==(const IndexedOrderedMap& a, const IndexedOrderedMap& b) {
        return a.members_ == b.members_;
    }
    friend auto operator<=>(const IndexedOrderedMap& a, const IndexedOrderedMap& b) {
        return a.members_ <=> b.members_;
    }

private:
    // Past this many members names are only scanned for, so that positions and the table's size stay in 32
    // bits (no real text comes near).
    static constexpr size_type kMaxIndexed = size_type{1} << 30;

    template <class K, class... Args> void append_member(K&& name, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(name)),
                                  std::forward_as_tuple());
        else
            members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(name)),
                                  std::forward_as_tuple(std::forward<Args>(args)...));
        if (size() > kMaxIndexed) index_.clear();
    }

    auto name_at() const {
        return [this](size_t p) {
            return std::string_view(members_.begin()[static_cast<difference_type>(p)].first);
        };
    }

    // The position of the first member named n, or size() when there is none.
    size_type position_of(std::string_view n) const {
        if (index_.active()) {
            const uint32_t p = index_.find(n, json_index::key_hash(n), name_at());
            return p == json_index::Slots::kNone ? size() : p;
        }
        for (size_type i = 0; i < members_.size(); ++i)
            if (std::string_view(members_.begin()[static_cast<difference_type>(i)].first) == n) return i;
        return size();
    }

    void reindex() {
        if (size() >= kIndexFrom && size() <= kMaxIndexed)
            index_.rebuild(size(), name_at());
        else
            index_.clear();
    }

    Members members_;
    json_index::Slots index_;
};

} // namespace velmora
