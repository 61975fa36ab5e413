#pragma once
// The reading of the gateway's replies: a reply body as JSON or as text, by
// the rules the gateway's replies were always read with (those of
// cpprestsdk's extract_json and extract_string: Content-Type checked,
// charset honoured; without the library's message streams, which would
// start its task pool); the idle time of a Keep-Alive header; and the one
// budget that the bodies of all replies being read at once share.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace gateway {

// A reply body read as JSON or as text.
struct BodyRead {
  enum Kind { Null, Value, Fails };
  Kind kind = Null;
  std::string text;  // Value: the JSON serialised, or the text; Fails: why
};
// A reply's body by its Content-Type (null: the reply has none).
// As JSON (extract_json without ignoring the Content-Type): no Content-Type or
// an empty body is Null; a Content-Type that is not JSON, or a body that does
// not parse, Fails.
BodyRead readJson(const std::string* contentType, const std::string& body);
// As text (extract_string): a Content-Type that is not textual Fails.
BodyRead readText(const std::string* contentType, const std::string& body);

// The idle time a gateway's Keep-Alive header gives ("timeout=5, max=100"),
// if it gives one.
std::optional<std::chrono::steady_clock::duration> keepAliveTimeout(boost::beast::string_view value);

// The first kOwnReplyBytes of each reply body are its own; what the bodies
// being read at once, by every client of the process, hold beyond that
// shares kReplyBudget: a reply that would pass it fails its request (the
// gateway's replies are short JSON texts).
constexpr std::size_t kOwnReplyBytes = 16u << 10;
constexpr std::size_t kReplyBudget = 4u << 20;

// Takes at least `least` and at most `most` bytes of the budget, as much as
// it has; false when it has less than `least`.
bool takeReplyBytes(std::size_t least, std::size_t most, std::size_t& taken);
// Gives bytes taken back to the budget.
void giveBackReplyBytes(std::size_t bytes);

// A reply body held in a string whose room beyond its own is taken from the
// reply budget first: a reply that would pass it fails its request before
// it is stored.
struct ReplyBody {
  struct value_type {
    std::string text;
    std::size_t* held = nullptr;  // the budget this reply holds (its connection's count)
    bool* over = nullptr;         // set when the budget had no room
  };

  static std::uint64_t size(const value_type& body) { return body.text.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : m_body(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (!length || *length == 0) return;
      const std::size_t n = static_cast<std::size_t>(*length);
      if (!room(n, n)) ec = overBudget();
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      ec = {};
      const std::size_t n = boost::asio::buffer_size(buffers);
      const std::size_t size = m_body.text.size();
      // Room in steps that double (as much of them as the budget has), so
      // that a body without a declared length is copied a few times, not
      // for every read.
      if (size + n > m_body.text.capacity() && !room(size + n, std::max(size + n, 2 * m_body.text.capacity()))) {
        ec = overBudget();
        return 0;
      }
      m_body.text.resize(size + n);
      boost::asio::buffer_copy(boost::asio::buffer(&m_body.text[size], n), buffers);
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    static std::size_t budgeted(std::size_t total) { return total > kOwnReplyBytes ? total - kOwnReplyBytes : 0; }

    // Room for at least `needed` and at most `wanted` bytes of this body,
    // beyond its own taken from the budget; false when the budget has too little.
    bool room(std::size_t needed, std::size_t wanted) {
      std::size_t total = wanted;
      std::size_t& held = *m_body.held;
      if (budgeted(wanted) > held) {
        const std::size_t least = budgeted(needed) > held ? budgeted(needed) - held : 0;
        std::size_t taken = 0;
        if (!takeReplyBytes(least, budgeted(wanted) - held, taken)) return false;
        held += taken;
        total = std::max(needed, held + kOwnReplyBytes);
      }
      if (total > m_body.text.capacity()) {
        // Exactly this room: a string's own growth could double it.
        std::string bigger;
        bigger.reserve(total);
        bigger.append(m_body.text);
        m_body.text.swap(bigger);
      }
      return true;
    }
    boost::beast::error_code overBudget() {
      *m_body.over = true;
      return boost::beast::http::error::body_limit;
    }
    value_type& m_body;
  };
};

}  // namespace gateway
