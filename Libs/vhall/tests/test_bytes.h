// Hand-laid datagram bytes for tests: values poked at fixed offsets, so the
// checks do not depend on the library's own writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace vhall_test {

class Bytes {
public:
    explicit Bytes(std::size_t size) : m_data(size, '\0') {}

    template <typename T>
    Bytes& put(std::size_t offset, T value)
    {
        static_assert(std::is_arithmetic_v<T>, "numbers only");
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T)); // the test host is little-endian
        for (std::size_t i = 0; i < sizeof(T); ++i)
            m_data.at(offset + i) = static_cast<char>(raw[i]);
        return *this;
    }
    Bytes& text(std::size_t offset, const char* s)
    {
        for (std::size_t i = 0; s[i]; ++i)
            m_data.at(offset + i) = s[i];
        return *this;
    }
    const std::string& str() const { return m_data; }
    std::size_t size() const { return m_data.size(); }

private:
    std::string m_data;
};

} // namespace vhall_test
