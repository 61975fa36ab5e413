/*
 * Routes each datagram to the assembler for its type ("#MRZ" or "#MWC") or passes it through
 * unchanged. An assembler either holds a partition back (false), refuses it with a warning and a
 * count (false), or completes a datagram and exposes its bytes. m_completed records which
 * assembler finished, so takeJoined can hand that datagram over.
 */
#include "vuzoZER_RT/chain/DatagramJoiner.h"

#include "vuzoZER_RT/common/FeedLoad.h"

#include <SurveyDb/StringHelpers.h>
#include <vhall/dgm_header.h>
#include <vhall/le_bytes.h>
#include <vhall/memstream.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <cstring>
#include <exception>
#include <string>

namespace {

log4cplus::Logger joinerLogger() { return log4cplus::Logger::getInstance("CDatagramJoiner"); }

void logLine(const std::string& text) { LOG4CPLUS_WARN(joinerLogger(), text); }

}  // namespace

CDatagramJoiner::CDatagramJoiner() {
  m_mrz.set_log(logLine);
  m_mwc.set_log(logLine);
}

bool CDatagramJoiner::join(const char* dgm, std::size_t size, const char*& out, std::size_t& outLength) {
  // Cleared first, so a takeJoined after a pass-through, a pending partition or a refusal returns
  // an empty array.
  m_completed = nullptr;
  vhall::partition_assembler* assembler = nullptr;
  // A null input, one shorter than a header, or any other type is left without an assembler and
  // passes unchanged.
  if (dgm != nullptr && size >= vhall::dgm_header_size) {
    if (std::memcmp(dgm + 4, "#MRZ", 4) == 0) assembler = &m_mrz;
    else if (std::memcmp(dgm + 4, "#MWC", 4) == 0) assembler = &m_mwc;
  }
  if (assembler == nullptr) {  // not partitioned: the entry checks it
    out = dgm;
    outLength = size;
    return true;
  }
  // While the feed is behind, a joined datagram is read again only after the
  // whole backlog before it.
  assembler->set_streaming_copy(feedload::behind());
  morvik::imemstream in(dgm, size);
  const vhall::dgm_header header = vhall::read_dgm_header(in);
  try {
    // False from add means more partitions are still expected; this is not counted as refused.
    if (!assembler->add(in, header)) return false;
  } catch (const std::exception& e) {
    ++m_refused;
    LOG4CPLUS_WARN(joinerLogger(), "CDatagramJoiner::join - WARNING : " << LogSafeText(header.type.str()) << " of " << size
                                       << " bytes refused: " << e.what());
    return false;
  }
  // out points into the assembler's storage, not into the input.
  out = assembler->datagram().constData();
  outLength = static_cast<std::size_t>(assembler->datagram().size());
  m_completed = assembler;
  return true;
}

QByteArray CDatagramJoiner::takeJoined() {
  vhall::partition_assembler* assembler = m_completed;
  // Cleared, so a second takeJoined without a new completed join returns an empty array.
  m_completed = nullptr;
  return assembler != nullptr ? assembler->take_datagram() : QByteArray();
}
