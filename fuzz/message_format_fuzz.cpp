// An operator message catalogue text (from the survey database) formatted by
// CheckedFormat with the arguments a caller passes, as CMessages does:
// - when the arguments do not fit the conversions, the text comes out as it
//   stands;
// - when they fit, the result is what the C library's snprintf gives for the
//   text and the arguments taken as the conversions ask (the oracle; used
//   where the C library reads the same arguments of the same kinds from the
//   text).
//
// Input: one byte with the number of arguments (0 to 4), per argument a kind
// byte and its value (8 bytes, or a length byte and the text), then the
// catalogue text up to the first NUL.
#include "FuzzSupport.h"

#include "SurveyDb/CheckedFormat.h"

#include <printf.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Reader {
  const uint8_t* p;
  size_t left;
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8 && left > 0; ++i, ++p, --left) v |= uint64_t(*p) << (8 * i);
    return v;
  }
  uint8_t u8() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
};

// One C argument as the conversion reads it.
struct CArg {
  int type;
  long long i = 0;
  double d = 0;
  const char* s = nullptr;
  const void* p = nullptr;
};

// The catalogue text is the format here on purpose: it is the oracle.
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string cFormat(const char* fmt, const std::vector<CArg>& a) {
  // Up to four arguments of the kinds below: spelled out, so that each is
  // passed as exactly the type the conversion reads.
  auto call = [&](auto... args) {
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
  };
  auto one = [&](size_t k, auto&& next) {
    const CArg& c = a[k];
    const int base = c.type & ~PA_FLAG_MASK;
    if (base == PA_DOUBLE) return next(c.d);
    if (base == PA_STRING) return next(c.s);
    if (base == PA_POINTER) return next(c.p);
    // Integers go 64 bits wide: parse_printf_format does not flag "q" and "L"
    // as long long, and on x86-64 a conversion that reads an int takes the low
    // half of the argument, as the conversion to int would give it.
    return next(static_cast<long long>(c.i));
  };
  switch (a.size()) {
    case 0:
      return call();
    case 1:
      return one(0, [&](auto x) { return call(x); });
    case 2:
      return one(0, [&](auto x) { return one(1, [&](auto y) { return call(x, y); }); });
    case 3:
      return one(0, [&](auto x) {
        return one(1, [&](auto y) { return one(2, [&](auto z) { return call(x, y, z); }); });
      });
    default:
      return one(0, [&](auto x) {
        return one(1, [&](auto y) {
          return one(2, [&](auto z) { return one(3, [&](auto w) { return call(x, y, z, w); }); });
        });
      });
  }
}

// The C arguments for the format when the C library reads exactly these
// arguments of these kinds from it.
bool cArguments(const char* fmt, const std::vector<FormatArg>& args, std::vector<CArg>& out) {
  int types[8];
  if (parse_printf_format(fmt, 8, types) != args.size()) return false;
  for (size_t k = 0; k < args.size(); ++k) {
    const int t = types[k];
    const int base = t & ~PA_FLAG_MASK;
    if (t & PA_FLAG_PTR) return false;
    CArg c{t};
    switch (args[k].kind) {
      case FormatArg::Integer:
      case FormatArg::Unsigned:
        if (base != PA_INT && base != PA_CHAR) return false;
        c.i = args[k].kind == FormatArg::Integer ? args[k].i : static_cast<long long>(args[k].u);
        break;
      case FormatArg::Real:
        if (base != PA_DOUBLE || (t & PA_FLAG_LONG_DOUBLE)) return false;
        c.d = args[k].d;
        break;
      case FormatArg::Text:
        if (base != PA_STRING) return false;
        c.s = args[k].s.c_str();
        break;
      case FormatArg::Pointer:
        if (base != PA_POINTER) return false;
        c.p = args[k].p;
        break;
    }
    out.push_back(c);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  std::vector<FormatArg> args;
  const int count = in.u8() % 5;
  for (int k = 0; k < count; ++k) {
    switch (in.u8() % 6) {
      case 0: args.emplace_back(static_cast<int32_t>(in.u64())); break;
      case 1: args.emplace_back(static_cast<long long>(in.u64())); break;
      case 2: args.emplace_back(static_cast<uint32_t>(in.u64())); break;
      case 3: {
        const uint64_t bits = in.u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        args.emplace_back(d);
        break;
      }
      case 4: {
        std::string text(in.u8() % 64, 'x');
        for (char& c : text) c = static_cast<char>(in.u8() | 1);  // no NUL inside
        args.emplace_back(text);
        break;
      }
      default: args.emplace_back(reinterpret_cast<const void*>(in.u64())); break;
    }
  }
  const std::string fmt(reinterpret_cast<const char*>(in.p), strnlen(reinterpret_cast<const char*>(in.p), in.left));

  bool matched = true;
  const std::string out = CheckedFormat(fmt.c_str(), args, &matched);
  if (!matched) {
    fuzz::check(out == fmt);
    return 0;
  }
  std::vector<CArg> c;
  if (cArguments(fmt.c_str(), args, c)) fuzz::check(out == cFormat(fmt.c_str(), c));
  return 0;
}
