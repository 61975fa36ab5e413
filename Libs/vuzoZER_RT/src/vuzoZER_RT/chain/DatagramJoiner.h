#pragma once
// Joins the partitions of "#MRZ" and "#MWC" before the processing main
// object, which reads only whole datagrams. The processing feed thread offers
// every datagram it takes from the queue and hands on what comes out:
//
//   const char* whole; std::size_t length;
//   if (joiner.join(bytes, size, whole, length)) main->handleDatagram(whole, int(length));
//
// Each type has its own joiner with the rules of the ping conversion (the
// next partition of the same datagram continues it, the heads of a dual-head
// ping join apart, anything else is dropped; a damaged partition is refused
// and logged). Datagrams of other types
// and unpartitioned ones pass unchanged. One thread only.

#include <vhall/partition_assembler.h>

#include <cstddef>
#include <cstdint>

class CDatagramJoiner {
 public:
  CDatagramJoiner();

  // True when a whole datagram is ready in [out, out + outLength): the input
  // itself, or the joined datagram (valid until the next call). False while a
  // datagram is being joined, or for a refused partition.
  bool join(const char* datagram, std::size_t size, const char*& out, std::size_t& outLength);

  // Partitions and datagrams refused so far.
  uint64_t refused() const { return m_refused; }

 private:
  vhall::partition_assembler m_mrz;
  vhall::partition_assembler m_mwc;
  uint64_t m_refused = 0;
};
