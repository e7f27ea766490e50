#pragma once

// The process-wide pool of HTTP client connections. Every libcurl handle of the
// process joins it, so connections to one peer are kept open and reused across
// requests and threads instead of each request dialling anew.

#include <curl/curl.h>

namespace httpclient {

// Idle connections kept open: in total and per host. The per-host bound is the
// total one, so the pool's size alone enforces both.
inline constexpr long kMaxIdleConns = 400;
inline constexpr long kMaxIdleConnsPerHost = 400;

// Initialises libcurl and the shared connection cache. Call once at start-up
// before threads exist; later calls do nothing.
void InitDefaultPool();

// Puts an easy handle into the shared pool (connection cache and DNS cache)
// with the idle limits above. Calls InitDefaultPool if nobody has.
void UseDefaultPool(CURL* easy);

}  // namespace httpclient
