#pragma once
// Joins the partitions of "#MRZ" and "#MWC" before the processing main
// object, which reads only whole datagrams. The processing feed thread offers
// every datagram it takes from the queue and hands on what comes out:
//
//   const char* whole; std::size_t length;
//   if (joiner.join(bytes, size, whole, length)) {
//     const QByteArray joined = joiner.takeJoined();  // empty when the input passed unchanged
//     if (!joined.isEmpty()) main->handleDatagram(joined);
//     else main->handleDatagram(whole, int(length));
//   }
//
// Each type has its own joiner with the rules of the ping conversion (the
// next partition of the same datagram continues it, the heads of a dual-head
// ping join apart, anything else is dropped; a damaged partition is refused
// and logged). Datagrams of other types
// and unpartitioned ones pass unchanged. One thread only.

#include <vhall/partition_assembler.h>

#include <QByteArray>

#include <cstddef>
#include <cstdint>

class CDatagramJoiner {
 public:
  CDatagramJoiner();

  // True when a whole datagram is ready in [out, out + outLength): the input
  // itself, or the joined datagram (valid until the next call). False while a
  // datagram is being joined, or for a refused partition.
  bool join(const char* datagram, std::size_t size, const char*& out, std::size_t& outLength);

  // Right after a join that joined a datagram here: that datagram, handed
  // over without a copy (the `out` of the join stays valid while the array
  // lives; the next datagram of its source is joined in storage of its own).
  // Empty when the input passed unchanged or nothing is complete.
  QByteArray takeJoined();

  // Partitions and datagrams refused so far.
  uint64_t refused() const { return m_refused; }

 private:
  vhall::partition_assembler m_mrz;
  vhall::partition_assembler m_mwc;
  vhall::partition_assembler* m_completed = nullptr;  // the assembler of the last join that completed one
  uint64_t m_refused = 0;
};
