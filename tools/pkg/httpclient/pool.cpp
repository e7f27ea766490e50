#include "tools/pkg/httpclient/pool.h"

#include <array>
#include <mutex>

namespace httpclient {

namespace {

struct SharedPool {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks for.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

SharedPool* pool = nullptr;
std::once_flag once;

void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SharedPool*>(user)->locks[data].lock();
}

void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<SharedPool*>(user)->locks[data].unlock(); }

void Init() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Lives for the process: handles may still be in use while it ends.
  pool = new SharedPool();
  pool->share = curl_share_init();
  if (pool->share == nullptr) return;
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, Lock);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, Unlock);
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

}  // namespace

void InitDefaultPool() { std::call_once(once, Init); }

void UseDefaultPool(CURL* easy) {
  InitDefaultPool();
  if (pool->share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, pool->share);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kMaxIdleConns);
}

}  // namespace httpclient
