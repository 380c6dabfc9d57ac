/*
 * Wraps strings and string lists in a shared_ptr to const, so copies of scene text share one
 * buffer. A default-constructed value holds a null pointer and reads as a function-local static
 * empty string or list, so empty values allocate nothing. Equality, ordering and hashing go by
 * content; same_storage is the only pointer comparison.
 */
#pragma once
// Immutable, reference-counted strings and string lists. A copy takes another
// reference; the count is atomic so values may move between threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_core {

class SharedString {
public:
    SharedString() = default;
    // Each non-default constructor allocates once. The string_view and const char* forms copy
    // through std::string first.
    SharedString(std::string text) : ptr_(std::make_shared<const std::string>(std::move(text))) {}
    SharedString(std::string_view text) : SharedString(std::string(text)) {}
    SharedString(const char* text) : SharedString(std::string(text)) {}

    // A null pointer falls back to the static empty string, so the returned reference stays valid
    // for the whole program.
    const std::string& str() const { return ptr_ ? *ptr_ : empty(); }
    std::string_view view() const { return str(); }
    operator std::string_view() const { return view(); }
    bool empty_text() const { return str().empty(); }
    std::size_t size() const { return str().size(); }
    const char* c_str() const { return str().c_str(); }
    // True when both refer to the same storage (no copy was made).
    bool same_storage(const SharedString& other) const { return ptr_ == other.ptr_; }

    // Two values built separately from "a" compare equal even though their storage differs.
    friend bool operator==(const SharedString& a, const SharedString& b) { return a.view() == b.view(); }
    friend bool operator==(const SharedString& a, std::string_view b) { return a.view() == b; }
    friend auto operator<=>(const SharedString& a, const SharedString& b) { return a.view() <=> b.view(); }

private:
    static const std::string& empty() {
        static const std::string e;
        return e;
    }
    std::shared_ptr<const std::string> ptr_;
};

// A shared, immutable list of strings.
class SharedStringList {
public:
    SharedStringList() = default;
    explicit SharedStringList(std::vector<SharedString> items)
        : ptr_(std::make_shared<const std::vector<SharedString>>(std::move(items))) {}

    // Like str(), a default-constructed list reads as the static empty vector.
    const std::vector<SharedString>& items() const { return ptr_ ? *ptr_ : empty(); }
    auto begin() const { return items().begin(); }
    auto end() const { return items().end(); }
    std::size_t size() const { return items().size(); }
    bool empty_list() const { return items().empty(); }
    const SharedString& operator[](std::size_t i) const { return items()[i]; }
    friend bool operator==(const SharedStringList& a, const SharedStringList& b) { return a.items() == b.items(); }

private:
    static const std::vector<SharedString>& empty() {
        static const std::vector<SharedString> e;
        return e;
    }
    std::shared_ptr<const std::vector<SharedString>> ptr_;
};

}  // namespace renderer_core

template <>
struct std::hash<renderer_core::SharedString> {
    // Hashes the content, which agrees with the content-based ==, so equal strings land in the
    // same bucket.
    std::size_t operator()(const renderer_core::SharedString& s) const noexcept {
        return std::hash<std::string_view>{}(s.view());
    }
};
