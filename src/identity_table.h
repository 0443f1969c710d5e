// Tables keyed by a person's identifier (a byte string, ordered by unsigned bytes), compact enough
// for a million of them: the identifiers lie back to back in one sorted array, with where each
// ends and their values in arrays of the same order: 4 to 8 bytes beside the identifier's own.
// Changes go to a small ordered table of their own at once, bounded work whatever the size, and
// are folded into the arrays by compacted(), which builds a new table for the caller to put in
// place: so that a reader holding the lock that guards the table never waits for a million
// entries to move. Needs no Qt and no lock; the caller guards it as it would a std::map.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// The values of a table whose entries carry none (a set): nothing is stored.
template <typename Value>
struct NoValues {
    void push_back(Value) {}
    void reserve(size_t) {}
    void resize(size_t) {}
    Value operator[](size_t) const { return {}; }
};

template <typename Value>
class IdentityTable {
    using Changes = std::map<std::string, std::optional<Value>, std::less<>>;
    using Values = std::conditional_t<std::is_empty_v<Value>, NoValues<Value>, std::vector<Value>>;
    static constexpr size_t kNone = std::numeric_limits<size_t>::max();

public:
    // An entry as a walk meets it. The identifier points into the table, valid until it changes.
    using Item = std::pair<std::string_view, Value>;

    // Meets the sorted arrays and the changes in one order, a change standing for the entry of
    // the arrays it names, and an erased mark for none.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Item;
        using difference_type = std::ptrdiff_t;
        using reference = Item;
        struct pointer {
            Item item;
            const Item* operator->() const { return &item; }
        };

        const_iterator() = default;
        std::string_view id() const { return from_ == Base ? t_->idAt(i_) : j_->first; }
        Value value() const { return from_ == Base ? t_->values_[i_] : *j_->second; }
        Item operator*() const { return {id(), value()}; }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++() {
            if (from_ != Changed) ++i_;
            if (from_ != Base) ++j_;
            settle();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_ && j_ == o.j_; }
        bool operator!=(const const_iterator& o) const { return !(*this == o); }

    private:
        friend class IdentityTable;
        enum From { Base, Changed, Both };  // Both: a change to an entry of the arrays
        const_iterator(const IdentityTable* t, size_t i, typename Changes::const_iterator j)
            : t_(t), i_(i), j_(j) {
            settle();
        }
        // Steps over erased entries of the arrays and says where the current entry comes from.
        void settle() {
            const size_t n = t_->baseSize();
            for (;;) {
                if (j_ == t_->changes_.end() || (i_ < n && t_->idAt(i_) < j_->first)) {
                    from_ = Base;
                    return;
                }
                if (i_ == n || j_->first < t_->idAt(i_)) {
                    from_ = Changed;  // never an erased mark: those name entries of the arrays
                    return;
                }
                if (j_->second) {
                    from_ = Both;
                    return;
                }
                ++i_;
                ++j_;
            }
        }

        const IdentityTable* t_ = nullptr;
        size_t i_ = 0;
        typename Changes::const_iterator j_{};
        From from_ = Base;
    };
    using iterator = const_iterator;

    IdentityTable() = default;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { *this = IdentityTable{}; }

    const_iterator begin() const { return {this, 0, changes_.begin()}; }
    const_iterator end() const { return {this, baseSize(), changes_.end()}; }

    const_iterator find(std::string_view id) const {
        if (const auto j = changes_.find(id); j != changes_.end())
            return j->second ? const_iterator(this, lowerBound(id), j) : end();
        const size_t i = baseFind(id);
        return i == kNone ? end() : const_iterator(this, i, changes_.lower_bound(id));
    }
    size_t count(std::string_view id) const { return find(id) != end() ? 1 : 0; }

    // The entry's value, made (as Value{}) if there is none; valid until the next change.
    Value& operator[](std::string_view id) { return slot(id).first; }
    // The entry, and whether it is new.
    std::pair<const_iterator, bool> insert_or_assign(std::string_view id, Value value) {
        auto [v, made] = slot(id);
        v = value;
        return {find(id), made};
    }
    size_t erase(std::string_view id) {
        const auto j = changes_.find(id);
        if (j != changes_.end()) {
            if (!j->second) return 0;
            if (baseFind(id) != kNone) j->second.reset();
            else changes_.erase(j);
        } else {
            if (baseFind(id) == kNone) return 0;
            changes_.emplace(std::string(id), std::nullopt);
        }
        --size_;
        return 1;
    }

    // Adds an entry that follows every other in order straight to the arrays, as a table is built
    // from a sorted list; anything else is an ordinary change. A growing array moves as a whole:
    // only for a table that no reader waits for.
    void appendInOrder(std::string_view id, Value value) {
        const size_t n = baseSize();
        if (!changes_.empty() || (n > 0 && !(idAt(n - 1) < id))) {
            insert_or_assign(id, value);
            return;
        }
        if (id.size() > std::numeric_limits<uint32_t>::max() - bytes_.size())
            throw std::length_error("identity table beyond 4 GiB");
        const size_t bytesBefore = bytes_.size();
        try {
            bytes_.insert(bytes_.end(), id.begin(), id.end());
            ends_.push_back(static_cast<uint32_t>(bytes_.size()));
            values_.push_back(value);
        } catch (...) {  // as it was: the three arrays keep one length
            bytes_.resize(bytesBefore);
            ends_.resize(n);
            values_.resize(n);
            throw;
        }
        ++size_;
    }
    // Room for `entries` more entries of `bytes` bytes in all, appended in order.
    void reserve(size_t entries, size_t bytes) {
        bytes_.reserve(bytes_.size() + bytes);
        ends_.reserve(ends_.size() + entries);
        values_.reserve(ends_.size() + entries);
    }

    // The changes not yet folded into the arrays.
    size_t pendingChanges() const { return changes_.size(); }
    // Whether enough changes wait that folding them is worth a walk of the whole table: their
    // own ordered table (a node each) then costs more than the arrays, or look-ups slow.
    bool wantsCompacting() const {
        return changes_.size() > std::max<size_t>(kFewChanges, baseSize() / 64);
    }
    // The same entries with every change folded in, for the caller to put in this one's place.
    IdentityTable compacted() const {
        size_t bytes = bytes_.size();
        for (const auto& [id, value] : changes_) bytes += id.size();
        IdentityTable t;
        t.reserve(size_, bytes);
        for (auto it = begin(); it != end(); ++it) t.appendInOrder(it.id(), it.value());
        if (t.bytes_.capacity() > t.bytes_.size() + t.bytes_.size() / 8) t.bytes_.shrink_to_fit();
        return t;
    }

private:
    static constexpr size_t kFewChanges = 256;

    size_t baseSize() const { return ends_.size(); }
    std::string_view idAt(size_t i) const {
        const uint32_t from = i == 0 ? 0 : ends_[i - 1];
        return {bytes_.data() + from, ends_[i] - from};
    }
    size_t lowerBound(std::string_view id) const {
        size_t low = 0, count = baseSize();
        while (count > 0) {
            const size_t half = count / 2;
            if (idAt(low + half) < id) {
                low += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        return low;
    }
    size_t baseFind(std::string_view id) const {
        const size_t i = lowerBound(id);
        return i < baseSize() && idAt(i) == id ? i : kNone;
    }
    // The entry's value as a change, made if need be, and whether the entry is new.
    std::pair<Value&, bool> slot(std::string_view id) {
        if (const auto j = changes_.find(id); j != changes_.end()) {
            const bool made = !j->second;
            if (made) {
                j->second.emplace();
                ++size_;
            }
            return {*j->second, made};
        }
        const size_t i = baseFind(id);
        auto& v =
            changes_.emplace(std::string(id), i == kNone ? Value{} : values_[i]).first->second;
        if (i == kNone) ++size_;
        return {*v, i == kNone};
    }

    std::vector<char> bytes_;     // the identifiers of the arrays, in order, back to back
    std::vector<uint32_t> ends_;  // where each one ends in bytes_
    Values values_;
    Changes changes_;  // since the arrays were built; nullopt: the entry of the arrays is erased
    size_t size_ = 0;
};

// A set of identifiers, as IdentityTable holds them.
class IdentitySet {
    struct Present {};
    using Table = IdentityTable<Present>;

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using reference = std::string_view;
        using pointer = const std::string_view*;

        const_iterator() = default;
        std::string_view operator*() const { return it_.id(); }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++it_;
            return before;
        }
        bool operator==(const const_iterator& o) const { return it_ == o.it_; }
        bool operator!=(const const_iterator& o) const { return it_ != o.it_; }

    private:
        friend class IdentitySet;
        explicit const_iterator(Table::const_iterator it) : it_(it) {}
        Table::const_iterator it_;
    };
    using iterator = const_iterator;

    size_t size() const { return t_.size(); }
    bool empty() const { return t_.empty(); }
    void clear() { t_.clear(); }
    const_iterator begin() const { return const_iterator(t_.begin()); }
    const_iterator end() const { return const_iterator(t_.end()); }
    const_iterator find(std::string_view id) const { return const_iterator(t_.find(id)); }
    size_t count(std::string_view id) const { return t_.count(id); }
    // The entry, and whether the identifier is new to the set.
    std::pair<const_iterator, bool> insert(std::string_view id) {
        const auto [it, made] = t_.insert_or_assign(id, {});
        return {const_iterator(it), made};
    }
    size_t erase(std::string_view id) { return t_.erase(id); }
    void appendInOrder(std::string_view id) { t_.appendInOrder(id, {}); }
    void reserve(size_t entries, size_t bytes) { t_.reserve(entries, bytes); }
    size_t pendingChanges() const { return t_.pendingChanges(); }
    bool wantsCompacting() const { return t_.wantsCompacting(); }
    IdentitySet compacted() const {
        IdentitySet s;
        s.t_ = t_.compacted();
        return s;
    }

private:
    Table t_;
};

}  // namespace
