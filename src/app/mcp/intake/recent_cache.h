#pragma once
// The process-wide caches of the intake: the newest `Capacity` records, oldest dropped first.
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace tz::app::mcp::intake {

template <class T, size_t Capacity>
struct RecentCache {
  std::mutex lock;
  std::deque<T> records;

  // With `lock` held.
  void keep(T record) {
    if (records.size() >= Capacity) records.pop_front();
    records.push_back(std::move(record));
  }

  // The one cache of this kind, alive for the whole process.
  static RecentCache& process() {
    static RecentCache* c = new RecentCache();
    return *c;
  }
};

}  // namespace tz::app::mcp::intake
