/*
 * Sends datagrams to loopback ports in hand-over order, either straight from the caller or through
 * a queue emptied by a helper thread of its own. send decides under m_mutex: it sends directly
 * only when hand-over is not forced, the feed is not behind, nothing is queued and no batch is in
 * flight. Otherwise it waits for room, starts the thread on first need and copies the datagram
 * into a reused slot of m_items. run swaps m_items with m_batch, sends the batch outside the lock,
 * and signals m_space for callers in send or flush. m_queued and m_sending together mean
 * "everything sent" to flush and the destructor.
 */
#include "vuzoZER_RT/sentences/LocalUdpQueue.h"

#include "vuzoZER_RT/common/FeedLoad.h"
#include "vuzoZER_RT/common/HelperThread.h"

#include <vhall/udp_out.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <utility>

// Port 0 counts as no destination. Port and address are converted to network byte order, and the
// send's result is not looked at.
void sendLocalUdp(uint16_t port, const char* data, std::size_t size) {
  if (port == 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // 127.0.0.1
  vhall::udp_out::shared().send(to, data, size);
}

// A maxQueued of 0 becomes 1, so the wait for m_queued < m_maxQueued in send can be met.
CLocalUdpQueue::CLocalUdpQueue(std::string threadName, std::size_t maxQueued)
    : m_threadName(std::move(threadName)), m_maxQueued(std::max<std::size_t>(maxQueued, 1)) {}

CLocalUdpQueue::~CLocalUdpQueue() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;  // what is queued is still sent
  }
  // run returns only when m_queued is 0 and m_stop is set, so join waits until the remaining
  // datagrams are sent. Without a started thread, nothing was ever queued.
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
}

void CLocalUdpQueue::handOverAlways(bool always) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_always = always;
}

void CLocalUdpQueue::send(uint16_t port, const char* data, std::size_t size) {
  if (port == 0) return;
  std::unique_lock<std::mutex> lock(m_mutex);
  // m_sending matters because a batch is sent outside the lock: a direct send during it would
  // overtake the batch's datagrams.
  if (!m_always && !feedload::behind() && m_queued == 0 && !m_sending) {
    // Nothing before it is still to go: at once, from here (under the lock,
    // so that no datagram handed over meanwhile overtakes it).
    sendLocalUdp(port, data, size);
    return;
  }
  // m_waiters tells run that someone waits on m_space, so it notifies after taking a batch.
  if (m_queued >= m_maxQueued) {
    ++m_waiters;
    m_space.wait(lock, [this] { return m_queued < m_maxQueued; });
    --m_waiters;
  }
  if (!startHelperThread(m_thread, [this] { run(); }, log4cplus::Logger::getInstance("CmakeDepths"), m_threadName,
                         m_startFailureLogged)) {
    // No thread, so nothing queued before it: sent from here, in its order.
    sendLocalUdp(port, data, size);
    return;
  }
  // m_items only grows. Slots past m_queued keep their strings from earlier batches, so assign
  // reuses their capacity, and a slot is added only when every existing one is in use.
  if (m_queued == m_items.size()) m_items.emplace_back();
  Item& item = m_items[m_queued++];
  item.port = port;
  item.bytes.assign(data, size);
  m_peakQueued = std::max(m_peakQueued, m_queued);
  // The thread is notified only in its untimed sleep. In its 1 ms wait it finds the item at the
  // timeout anyway.
  const bool wake = m_sleeping;
  lock.unlock();
  if (wake) m_wake.notify_one();
}

std::size_t CLocalUdpQueue::peakQueued() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_peakQueued;
}

bool CLocalUdpQueue::flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_mutex);
  ++m_waiters;
  // The wait returns true at once when nothing is queued or in flight. Direct sends happen under
  // the lock, so they are done before flush can take it.
  const bool done = m_space.wait_for(lock, limit, [this] { return m_queued == 0 && !m_sending; });
  --m_waiters;
  return done;
}

void CLocalUdpQueue::run() {
  ::pthread_setname_np(::pthread_self(), m_threadName.substr(0, 15).c_str());
  feedload::runAsHelper();
  std::unique_lock<std::mutex> lock(m_mutex);
  bool lately = false;  // something was sent a moment ago
  for (;;) {
    if (m_queued == 0) {
      if (m_stop) return;
      // After a batch the thread polls once for 1 ms. lately stays true only if something arrived,
      // so a quiet millisecond leads to the untimed sleep.
      if (lately) {
        m_wake.wait_for(lock, std::chrono::milliseconds(1));
        lately = m_queued > 0;
      } else {
        m_sleeping = true;
        m_wake.wait(lock, [this] { return m_queued > 0 || m_stop; });
        m_sleeping = false;
      }
      continue;
    }
    // The queued datagrams become the batch; the batch's strings, with their
    // capacity, the queue's next items.
    std::swap(m_items, m_batch);
    const std::size_t count = m_queued;
    // Zeroing m_queued frees every slot at once for waiting callers, while m_sending keeps direct
    // sends and flush waiting until the batch is out.
    m_queued = 0;
    m_sending = true;
    if (m_waiters > 0) m_space.notify_all();
    lock.unlock();
    for (std::size_t i = 0; i < count; ++i) sendLocalUdp(m_batch[i].port, m_batch[i].bytes.data(), m_batch[i].bytes.size());
    lock.lock();
    m_sending = false;
    lately = true;
    if (m_waiters > 0) m_space.notify_all();
  }
}
