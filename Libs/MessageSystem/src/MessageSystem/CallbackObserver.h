#pragma once
// The process-wide registry of alert-response callbacks: per key, the
// callbacks in the order they were registered. Locked: alerts are raised and
// answered on any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

template <class Key>
class Observer {
 public:
  using Callback = std::function<void(int)>;

  void add(const Key& key, Callback callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks[key].push_back(std::move(callback));
  }
  // The key's callbacks, taken out of the registry (none: empty).
  std::vector<Callback> take(const Key& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Callback> out;
    auto it = m_callbacks.find(key);
    if (it == m_callbacks.end()) return out;
    out = std::move(it->second);
    m_callbacks.erase(it);
    return out;
  }
  std::size_t count(const Key& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_callbacks.find(key);
    return it == m_callbacks.end() ? 0 : it->second.size();
  }

 private:
  mutable std::mutex m_mutex;
  std::map<Key, std::vector<Callback>> m_callbacks;
};

class CallbackObserver {
 public:
  // Made on first use; released at process exit.
  static std::shared_ptr<CallbackObserver> instance() {
    static std::shared_ptr<CallbackObserver> registry(new CallbackObserver());
    return registry;
  }
  Observer<std::string>& observer() { return *m_observer; }

 private:
  CallbackObserver() : m_observer(std::make_shared<Observer<std::string>>()) {}
  std::shared_ptr<Observer<std::string>> m_observer;
};
