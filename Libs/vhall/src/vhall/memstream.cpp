/*
 * Implements stream buffers over caller-owned memory. For imembuf the get area is the whole range.
 * For omembuf the put area ends at the range's end. Both seek through seek_target, which turns a
 * beginning, current or end offset into a position counted from the range start, or -1. imemstream
 * and omemstream inherit their buffer before the stream base, so the buffer is built before the
 * stream receives its address. Nothing allocates or grows: an exhausted or full range reports end
 * of file.
 */
#include "vhall/memstream.h"

#include <algorithm>
#include <cstring>

namespace morvik {

namespace {

// New position for a seek over a range of `size` bytes, or -1 when it falls outside.
std::streamoff seek_target(std::streamoff current, std::streamoff size, std::streamoff off,
                           std::ios_base::seekdir dir)
{
    std::streamoff base = 0;
    if (dir == std::ios_base::cur)
        base = current;
    else if (dir == std::ios_base::end)
        base = size;
    else if (dir != std::ios_base::beg)
        return -1;
    // This tests the bounds without forming base + off, so it cannot overflow. Example: size 10,
    // current 8 and off 5 give 8 > 5, so the result is -1.
    if ((off > 0 && base > size - off) || (off < 0 && base < -off))
        return -1;
    const std::streamoff target = base + off;
    return (target < 0 || target > size) ? -1 : target;
}

} // namespace

imembuf::imembuf(const char* begin, const char* end)
{
    char* b = const_cast<char*>(begin);
    char* e = const_cast<char*>(end);
    // A null begin or a reversed range becomes an empty buffer, so every read reports end of file.
    if (!b || e < b)
        b = e = nullptr;
    setg(b, b, e);
}

void imembuf::set_position(const char* p)
{
    // The clamp keeps the read position inside [eback, egptr]. A pointer outside the range lands
    // on the nearer end.
    p = std::clamp(p, static_cast<const char*>(eback()), static_cast<const char*>(egptr()));
    setg(eback(), const_cast<char*>(p), egptr());
}

imembuf::pos_type imembuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which)
{
    if (!(which & std::ios_base::in))
        return pos_type(off_type(-1));
    const std::streamoff target = seek_target(gptr() - eback(), egptr() - eback(), off, dir);
    if (target < 0)
        return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

imembuf::pos_type imembuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

std::streamsize imembuf::xsgetn(char_type* s, std::streamsize n)
{
    // Copies at most the bytes that are left. A count of 0 makes istream::read set eofbit and
    // failbit for a short read.
    const std::streamsize count = std::min<std::streamsize>(n, egptr() - gptr());
    if (count <= 0)
        return 0;
    std::memcpy(s, gptr(), static_cast<std::size_t>(count));
    setg(eback(), gptr() + count, egptr());
    return count;
}

std::streamsize imembuf::showmanyc()
{
    const std::streamsize left = egptr() - gptr();
    // -1 means no more characters can be read, as opposed to 0, which means unknown.
    return left > 0 ? left : -1;
}

imembuf::int_type imembuf::underflow()
{
    // Does not advance the position. The whole range is already the get area, so there is never
    // more to load.
    return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

// A null data pointer gives a null end, so the size is ignored and the stream starts empty.
imemstream::imemstream(const char* data, std::size_t size)
    : imembuf(data, data ? data + size : nullptr), std::istream(static_cast<imembuf*>(this))
{
}

omembuf::omembuf(char* begin, std::size_t size) : m_begin(begin), m_end(begin ? begin + size : nullptr)
{
    if (!m_begin)
        m_end = nullptr;
    setp(m_begin, m_end);
}

omembuf::pos_type omembuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which)
{
    if (!(which & std::ios_base::out))
        return pos_type(off_type(-1));
    const std::streamoff target = seek_target(pptr() - m_begin, m_end - m_begin, off, dir);
    if (target < 0)
        return pos_type(off_type(-1));
    // pbase() is moved along with pptr(); positions are kept relative to m_begin.
    setp(m_begin + target, m_end);
    return pos_type(target);
}

omembuf::pos_type omembuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

std::streamsize omembuf::xsputn(const char_type* s, std::streamsize n)
{
    // Writes only what fits before epptr. A short count makes ostream::write set badbit.
    const std::streamsize count = std::min<std::streamsize>(n, epptr() - pptr());
    if (count <= 0)
        return 0;
    std::memcpy(pptr(), s, static_cast<std::size_t>(count));
    setp(pptr() + count, m_end);
    return count;
}

omembuf::int_type omembuf::overflow(int_type)
{
    // Returning eof for every single character makes put past the end fail instead of growing the
    // buffer.
    return traits_type::eof();
}

omemstream::omemstream(char* data, std::size_t size)
    : omembuf(data, size), std::ostream(static_cast<omembuf*>(this))
{
}

} // namespace morvik
