// A growable byte string on the C library's heap, for the runner's programs.
// std::string would make them load the C++ runtime, which costs more than all
// else they do besides the probe: these programs name only the C library.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace runner {

// Called when the heap has no room left; each program says so in its own
// way and does not return.
[[noreturn]] void out_of_memory();

class Text {
public:
    Text() = default;
    Text(std::string_view text) { append(text); }  // NOLINT(google-explicit-constructor): text is text
    Text(const Text &other) { append(other.view()); }
    Text(Text &&other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_)
    {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    Text &operator=(const Text &other)
    {
        if (this != &other) {
            clear();
            append(other.view());
        }
        return *this;
    }
    Text &operator=(Text &&other) noexcept
    {
        if (this != &other) {
            std::free(data_);
            data_ = other.data_;
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.data_ = nullptr;
            other.size_ = other.capacity_ = 0;
        }
        return *this;
    }
    ~Text() { std::free(data_); }

    Text &append(std::string_view text)
    {
        reserve(size_ + text.size());
        if (!text.empty()) {
            std::memcpy(data_ + size_, text.data(), text.size());
        }
        size_ += text.size();
        data_[size_] = '\0';
        return *this;
    }
    Text &append(char c) { return append(std::string_view(&c, 1)); }
    // A signed decimal, as %lld writes it.
    Text &number(long long value)
    {
        char digits[24];
        const int n = std::snprintf(digits, sizeof digits, "%lld", value);
        return append(std::string_view(digits, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    Text &operator+=(std::string_view text) { return append(text); }
    Text &operator+=(char c) { return append(c); }

    void clear() { truncate(0); }
    void truncate(std::size_t size)
    {
        if (size < size_) {
            size_ = size;
            data_[size_] = '\0';
        }
    }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::string_view view() const { return {data_ != nullptr ? data_ : "", size_}; }
    [[nodiscard]] const char *c_str() const { return data_ != nullptr ? data_ : ""; }
    operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)

private:
    void reserve(std::size_t size)
    {
        if (data_ != nullptr && size + 1 <= capacity_) {
            return;
        }
        std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
        while (capacity < size + 1) {
            capacity *= 2;
        }
        void *grown = std::realloc(data_, capacity);
        if (grown == nullptr) {
            out_of_memory();
        }
        data_ = static_cast<char *>(grown);
        capacity_ = capacity;
    }

    char *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// TEXT from FROM on, at most COUNT bytes: substr without its exception, which
// would name the C++ runtime.
inline std::string_view part(std::string_view text, std::size_t from, std::size_t count = std::string_view::npos)
{
    if (from > text.size()) {
        from = text.size();
    }
    const std::size_t left = text.size() - from;
    return {text.data() + from, count < left ? count : left};
}

// The character at TEXT[AT]: its length in bytes (1 for a byte that starts
// no whole, shortest UTF-8 sequence), and whether an operator may be shown it
// as it is: printable ASCII, or UTF-8 (no surrogate, at most U+10FFFF) that
// is not a C1 control, a line or paragraph separator, or a bidirectional
// control, which would break a line or turn the text around on a screen.
// Both programs show anything else as one "?".
inline std::size_t character_at(std::string_view text, std::size_t at, bool &shown)
{
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned>(static_cast<unsigned char>(text[at + i])) : 0U;
    };
    const unsigned lead = byte(0);
    shown = lead >= 0x20 && lead < 0x7f;
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xbf;
    unsigned point = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
        point = lead & 0x0fU;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
        point = lead & 0x07U;
    } else {
        return 1;
    }
    if (byte(1) < low || byte(1) > high) {
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 1;
        }
        point = (point << 6U) | (byte(i) & 0x3fU);
    }
    shown = !(point < 0xa0 || point == 0x061c || point == 0x200e || point == 0x200f ||
              (point >= 0x2028 && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069));
    return length;
}

inline Text operator+(Text left, std::string_view right)
{
    left.append(right);
    return left;
}
inline Text operator+(Text left, const Text &right)
{
    left.append(right.view());
    return left;
}
inline Text operator+(std::string_view left, const Text &right)
{
    Text text(left);
    text.append(right.view());
    return text;
}

}  // namespace runner
