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
