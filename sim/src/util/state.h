#pragma once
// A model's mutable state, declared once as a list of named fields that one walker goes over: to save it as
// bytes, to load it back from them, or to list each field with its bytes (a comparison that names the field
// that differs). A model writes
//
//     void walk_state(StateWalker& w) { w("cnt", cnt_); w("anchor", anchor_); w("channels", ch_); ... }
//
// and a struct among its fields declares its own walk_state the same way. Scalars, enums, std::array,
// std::vector, std::optional, std::string and structs with walk_state are fields; pointers are not (a field
// that points into a board is saved as what it points at, by its owner).
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ksim {

static_assert(std::endian::native == std::endian::little, "snapshots are stored little-endian, as the host holds them");

// A snapshot that does not fit the board it is loaded into (or is damaged): one line saying where.
struct StateError : std::runtime_error { using std::runtime_error::runtime_error; };

class StateWalker;
template <class T>
concept WalkableState = requires(T& t, StateWalker& w) { t.walk_state(w); };

class StateWalker {
public:
    enum class Mode : uint8_t { Save, Load, List };
    explicit StateWalker(Mode m) : mode_(m) {}
    virtual ~StateWalker() = default;
    StateWalker(const StateWalker&) = delete;
    StateWalker& operator=(const StateWalker&) = delete;

    Mode mode() const { return mode_; }
    bool loading() const { return mode_ == Mode::Load; }
    // The format of the state being loaded when it is an earlier one (a field it lacks is derived); 0 for this
    // build's own.
    uint32_t format() const { return format_; }
    void set_format(uint32_t f) { format_ = f; }

    // `n` bytes at `p`, the field `name` of the section entered.
    virtual void bytes(std::string_view name, void* p, size_t n) = 0;
    virtual void enter(std::string_view name) = 0;
    virtual void leave() = 0;

    template <class T> void operator()(std::string_view name, T& v) { field(name, v); }
    // The fields `walk` goes over belong to the section `name` (a model; sections nest).
    template <class F> void section(std::string_view name, F&& walk)
    {
        enter(name);
        walk();
        leave();
    }
    // A vector whose length must stay as the board made it (a memory): loading checks it.
    template <class T> void fixed(std::string_view name, std::vector<T>& v)
    {
        uint32_t n = static_cast<uint32_t>(v.size());
        field(name, n);
        if (loading() && n != v.size())
            throw StateError(std::string(name) + ": " + std::to_string(n) + " elements where the board has " +
                             std::to_string(v.size()));
        elements(name, v.data(), v.size());
    }
    // A memory that is mostly `fill` (erased flash, cleared RAM): only its pages of 256 bytes that hold
    // anything else are saved. Its size stays as the board made it.
    void sparse(std::string_view name, std::vector<uint8_t>& m, uint8_t fill);
    // A length read back from a snapshot: at most `max`.
    uint32_t length(std::string_view name, size_t now, size_t max)
    {
        auto n = static_cast<uint32_t>(now);
        field(name, n);
        if (n > max) throw StateError(std::string(name) + ": " + std::to_string(n) + " elements, more than " + std::to_string(max));
        return n;
    }

    // The longest variable-length field a snapshot may hold (a queue, a list of edges, a string).
    static constexpr size_t kMaxElements = 1u << 20;

private:
    template <class T> void field(std::string_view name, T& v)
    {
        if constexpr (std::is_same_v<T, bool>) {
            uint8_t b = v ? 1 : 0;
            bytes(name, &b, 1);
            if (loading()) {
                if (b > 1) throw StateError(std::string(name) + ": not a truth value");
                v = b != 0;
            }
        } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
            bytes(name, &v, sizeof v);
        } else if constexpr (WalkableState<T>) {
            v.walk_state(*this);
        } else if constexpr (requires { typename T::value_type; v.has_value(); }) {   // std::optional
            bool has = v.has_value();
            field(name, has);
            if (loading()) {
                if (!has) {
                    v.reset();
                    return;
                }
                if (!v) v.emplace();
            }
            if (has) field(name, *v);
        } else if constexpr (std::is_same_v<T, std::string>) {
            const uint32_t n = length(name, v.size(), kMaxElements);
            if (loading()) v.assign(n, '\0');
            bytes(name, v.data(), n);
        } else if constexpr (requires { std::tuple_size<T>::value; v.data(); }) {   // std::array
            elements(name, v.data(), v.size());
        } else if constexpr (requires { v.resize(0); v.data(); }) {   // std::vector
            const uint32_t n = length(name, v.size(), kMaxElements);
            if (loading()) v.resize(n);
            elements(name, v.data(), n);
        } else {
            static_assert(sizeof(T) == 0, "no way to walk this field: give its type a walk_state");
        }
    }
    template <class T> void elements(std::string_view name, T* p, size_t n)
    {
        if constexpr ((std::is_arithmetic_v<T> || std::is_enum_v<T>) && !std::is_same_v<T, bool>) {
            bytes(name, p, n * sizeof(T));
        } else {
            for (size_t i = 0; i < n; ++i) field(name, p[i]);
        }
    }

    Mode mode_;
    uint32_t format_ = 0;
};

// Saves into bytes: each section as its name, its length and its fields' bytes.
class StateWriter final : public StateWalker {
public:
    StateWriter() : StateWalker(Mode::Save) {}
    void bytes(std::string_view, void* p, size_t n) override;
    void enter(std::string_view name) override;
    void leave() override;
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
    std::vector<size_t> open_;   // where the length of each open section goes
};

// Loads from what StateWriter made; throws StateError where the bytes do not fit the board's declarations.
class StateReader final : public StateWalker {
public:
    StateReader(const uint8_t* data, size_t size) : StateWalker(Mode::Load), p_(data), end_(data + size) {}
    void bytes(std::string_view name, void* p, size_t n) override;
    void enter(std::string_view name) override;
    void leave() override;
    bool done() const { return p_ == end_; }

private:
    void need(std::string_view name, size_t n) const;
    const uint8_t* p_;
    const uint8_t* end_;
    std::vector<const uint8_t*> ends_;   // where each open section ends
    std::vector<std::string> names_;
};

// Lists every field as "section.section.field" with its bytes (a field walked several times, as an array's
// elements, gets one entry each).
class StateLister final : public StateWalker {
public:
    struct Entry {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    StateLister() : StateWalker(Mode::List) {}
    void bytes(std::string_view name, void* p, size_t n) override;
    void enter(std::string_view name) override { path_.emplace_back(name); }
    void leave() override { path_.pop_back(); }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<std::string> path_;
    std::vector<Entry> entries_;
};

// The fields whose bytes differ between two listings of boards built alike (both in order), at most `max`.
std::vector<std::string> state_differences(const StateLister& a, const StateLister& b, size_t max = 20);

}  // namespace ksim
