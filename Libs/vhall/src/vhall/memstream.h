// Memory streams over caller-owned bytes: read or write in place, no copy.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <streambuf>

namespace morvik {

// Read-only stream buffer over the caller's byte range [begin, end).
// Positions are distances from begin; seeking works from the beginning, the
// current position or the end. Reading past the end yields fewer bytes, as a
// read at end of file does.
class imembuf : public std::streambuf {
public:
    imembuf(const char* begin, const char* end);

    // The whole range and the read position, for readers that decode in place.
    const char* range_begin() const { return eback(); }
    const char* range_end() const { return egptr(); }
    const char* position() const { return gptr(); }
    // Moves the read position; clamped to the range.
    void set_position(const char* p);

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    std::streamsize xsgetn(char_type* s, std::streamsize n) override;
    std::streamsize showmanyc() override;
    int_type underflow() override;
};

// Input stream that owns one imembuf.
class imemstream : private imembuf, public std::istream {
public:
    imemstream(const char* data, std::size_t size);
    imemstream(const unsigned char* data, std::size_t size)
        : imemstream(reinterpret_cast<const char*>(data), size) {}

    imembuf* membuf() { return this; }
};

// Stream buffer that writes into the caller's byte range [begin, begin + size).
// It never grows: a write past the end fails. Seeking works as for imembuf.
class omembuf : public std::streambuf {
public:
    omembuf(char* begin, std::size_t size);

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    std::streamsize xsputn(const char_type* s, std::streamsize n) override;
    int_type overflow(int_type ch) override;

private:
    char* m_begin;
    char* m_end;
};

// Output stream that owns one omembuf.
class omemstream : private omembuf, public std::ostream {
public:
    omemstream(char* data, std::size_t size);
};

} // namespace morvik
