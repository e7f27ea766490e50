/*
 * A client for the Consul HTTP API that lists services, reads their health and keeps one instance
 * registered. Connect must succeed first, since Do, which carries out the requests through
 * libcurl, refuses to run before it. Answers pass from Do to the parse functions, which tolerate
 * odd members but not broken JSON. Depending on the settings, lookups go to one data center or to
 * each one in a cached list. A background thread can repeat the registration step until it is
 * stopped; its handle and stop flag are guarded by reregMu_, the cached list by its own shared
 * lock.
 */
#include "tools/pkg/consul/consul.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "tools/pkg/httpclient/pool.h"

namespace consul {

namespace {

using json = nlohmann::json;
using Query = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kDefaultAddress = "127.0.0.1:8500";
// Far above any real catalog answer; a peer streaming more is cut off.
constexpr size_t kMaxResponseBytes = 64u << 20;

// Readers that take whatever the agent sent: a missing member or one of the
// wrong type reads as empty instead of failing the whole answer.
std::string Str(const json& j, const char* key) {
  // On a value that is not an object, find gives end(), so that case reads as empty too.
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Int(const json& j, const char* key) {
  auto it = j.find(key);
  // Only JSON integers count: 8500 is read, while 8500.0 and "8500" both give 0.
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::vector<std::string> StrList(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> StrMap(const json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// A text in double quotes for a filter expression.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Quotes and backslashes get a backslash so the text cannot end the literal early: a"b becomes
    // "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string ErrorList(const std::vector<base::Error>& errs) {
  std::vector<std::string> texts;
  texts.reserve(errs.size());
  for (const auto& e : errs) texts.push_back(e.message());
  return fmt::format("[{}]", fmt::join(texts, " "));
}

// The write callback for libcurl, which may call it many times for one body. Returning less than
// len makes the transfer fail, so an oversized answer reaches the caller of Do as an error and not
// as cut-off JSON. A body of exactly the limit still passes.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t len = size * n;
  if (out->size() + len > kMaxResponseBytes) return 0;  // aborts the transfer
  out->append(data, len);
  return len;
}

// Percent-encodes a text so it stays one path segment or query value: "a/b" becomes "a%2Fb". The
// buffer belongs to libcurl, so it is copied and then released with curl_free, which accepts null.
std::string Escape(CURL* curl, std::string_view s) {
  char* e = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
  std::string out = e != nullptr ? e : "";
  curl_free(e);
  return out;
}

// "Get", "Put": how the method is named in transport errors.
std::string MethodWord(std::string_view method) {
  std::string w(method);
  // Starts at 1 to keep the first capital. The cast to unsigned char matters because tolower is
  // undefined for negative char values.
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

base::Result<json> ParseJSON(const std::string& body, std::string_view what) {
  // With exceptions turned off by the last argument, bad input comes back as a discarded value,
  // which the next line turns into an error.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Errorf("decode {}: invalid JSON from the agent", what);
  return j;
}

// The entries of a health answer; anything but a list has none.
base::Result<std::vector<json>> HealthEntries(const std::string& body) {
  auto j = ParseJSON(body, "health service");
  if (!j.ok()) return j.error();
  std::vector<json> out;
  if (j->is_array()) {
    for (auto& e : *j) out.push_back(std::move(e));
  }
  return out;
}

// The status of the check "service:<id>" of one health entry; empty when it
// has none.
std::string ServiceCheckStatus(const json& entry, std::string_view id) {
  std::string status;
  auto checks = entry.is_object() ? entry.find("Checks") : entry.end();
  if (checks != entry.end() && checks->is_array()) {
    std::string want = "service:" + std::string(id);
    for (const auto& c : *checks) {
      // The loop does not stop at a match, so if several checks carry this ID the status of the
      // last one is returned.
      if (c.is_object() && Str(c, "CheckID") == want) status = Str(c, "Status");
    }
  }
  return status;
}

}  // namespace

// Invalid JSON is an error, an answer that is not a list gives no services, and list elements that
// are not objects are skipped. Health is not set here; GetService adds it with separate requests.
base::Result<std::vector<CatalogService>> ParseCatalogService(const std::string& body) {
  auto j = ParseJSON(body, "catalog service");
  if (!j.ok()) return j.error();
  std::vector<CatalogService> out;
  if (!j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_object()) continue;
    CatalogService s;
    s.ID = Str(e, "ServiceID");
    s.Name = Str(e, "ServiceName");
    s.Address = Str(e, "ServiceAddress");
    s.Port = Int(e, "ServicePort");
    s.Node = Str(e, "Node");
    s.Tags = StrList(e, "ServiceTags");
    s.Meta = StrMap(e, "ServiceMeta");
    s.DataCenter = Str(e, "Datacenter");
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::vector<std::string>> ParseDatacenters(const std::string& body) {
  auto j = ParseJSON(body, "datacenters");
  if (!j.ok()) return j.error();
  // Stricter than the catalog parser: an error here keeps AvailableDataCenters from replacing its
  // cached list because of an answer of the wrong shape.
  if (!j->is_array()) return base::Errorf("decode datacenters: not a list");
  std::vector<std::string> list;
  for (const auto& v : *j) {
    if (v.is_string()) list.push_back(v.get<std::string>());
  }
  return list;
}

base::Result<std::string> ParseHealthStatus(const std::string& body, std::string_view id) {
  auto entries = HealthEntries(body);
  if (!entries.ok()) return entries.error();
  // No entry gives an empty status here, whereas GetValidCheck reports the same case as an error.
  if (entries->empty()) return std::string();
  return ServiceCheckStatus(entries->front(), id);
}

// Only stores its arguments, with the system clock standing in for a null one. The address is not
// looked at until Connect.
Consul::Consul(Settings settings, logger::Logger log, logger::plain::TextLogger plain, const base::Clock* clock)
    : settings_(std::move(settings)),
      logger_(std::move(log)),
      plain_(std::move(plain)),
      clock_(clock != nullptr ? clock : &base::SystemClock::Instance()) {}

// The background thread uses this object through a raw pointer, and destroying a std::thread that
// is still joinable ends the program, so it is stopped before the members go.
Consul::~Consul() { StopReRegistration(); }

base::Error Consul::Connect() {
  std::string addr = settings_.Address.empty() ? std::string(kDefaultAddress) : settings_.Address;
  if (addr.starts_with("unix://")) {
    unixSocket_ = addr.substr(7);
    if (unixSocket_.empty()) return base::Errorf("empty unix socket path in consul address");
    // libcurl still needs a URL with a host; the connection itself goes through the socket path
    // that Do sets.
    baseURL_ = "http://localhost";
  } else if (addr.starts_with("http://") || addr.starts_with("https://")) {
    while (addr.back() == '/') addr.pop_back();
    // Request paths begin with a slash, so the address is kept without trailing ones.
    baseURL_ = addr;
  } else if (addr.find("://") != std::string::npos) {
    return base::Errorf("unknown protocol scheme in consul address {:?}", addr);
  } else {
    baseURL_ = "http://" + addr;
  }
  // A '?' or '#' in the base would turn the paths appended later into a query or fragment, and
  // whitespace has no place in a URL.
  if (baseURL_.find_first_of(" \t\r\n?#") != std::string::npos) {
    return base::Errorf("invalid consul address {:?}", addr);
  }
  httpclient::InitDefaultPool();
  // Set last, so a first Connect that fails leaves Do refusing requests. The agent is not
  // contacted here; an unreachable one shows up at the first request.
  connected_ = true;
  return {};
}

// Runs one blocking request on a handle of its own and returns the body only for a 2xx status.
// Transport failures and other statuses become errors, so callers parse successful answers only. A
// null body sends none, and a given one must stay alive until the call returns.
base::Result<Consul::Response> Consul::Do(std::string_view method, const std::string& path, const Query& query,
                                          const std::string* body) {
  if (!connected_) return base::Errorf("consul client is not connected");
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Errorf("consul: cannot create an HTTP request");
  std::string url = baseURL_ + path;
  // The first pair follows '?', later ones '&': tag x and dc eu give "?tag=x&dc=eu".
  char sep = '?';
  for (const auto& [k, v] : query) {
    url += sep;
    url += Escape(curl, k);
    url += '=';
    url += Escape(curl, v);
    sep = '&';
  }

  httpclient::UseDefaultPool(curl);
  std::string out;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  if (!settings_.Token.empty()) {
    headers = curl_slist_append(headers, ("X-Consul-Token: " + settings_.Token).c_str());
  }
  if (body != nullptr) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which do not mix well with several threads
  // such as the re-registration one.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // This limits the whole transfer, not just connecting; libcurl takes 0 as no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(
                                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     settings_.RequestTimeout)
                                                     .count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!unixSocket_.empty()) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, unixSocket_.c_str());
  if (settings_.SkipTLSVerify) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Setting POSTFIELDS below makes libcurl send a POST, so the method word is replaced to turn it
  // into a PUT. libcurl copies this string, which is why a temporary will do.
  if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  if (body != nullptr) {
    // Unlike most string options this one is not copied: libcurl reads from body during the
    // transfer. The explicit size spares it from looking for a terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl uses the header list without copying it, so it may be freed only after the transfer.
  // The status had to be read before the handle is cleaned up.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed text but can stay empty, in which case the generic one
    // for the code is used.
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return base::Errorf("{} \"{}\": {}", MethodWord(method), url, why);
  }
  if (status < 200 || status > 299) {
    return base::Errorf("Unexpected response code: {} ({})", status, out);
  }
  return Response{status, std::move(out)};
}

base::Result<std::string> Consul::Get(const std::string& path, const Query& query) {
  auto r = Do("GET", path, query, nullptr);
  if (!r.ok()) return r.error();
  return std::move(r->body);
}

base::Error Consul::RegisterService(const ServiceSettings& s) {
  json check = {
      {"Name", s.HealthCheck.Name},
      {"Timeout", s.HealthCheck.Timeout},
      {"Interval", s.HealthCheck.Interval},
      {"DeregisterCriticalServiceAfter", s.HealthCheck.DeregisterAfter},
      {"TLSSkipVerify", s.HealthCheck.SkipTLSVerify},
      {"Status", s.HealthCheck.Status},
  };
  // The HTTP and TCP targets are left out when empty, so the agent does not get a check with a
  // blank target.
  if (!s.HealthCheck.HTTP.empty()) check["HTTP"] = s.HealthCheck.HTTP;
  if (!s.HealthCheck.TCP.empty()) check["TCP"] = s.HealthCheck.TCP;
  json reg = {
      {"ID", s.Service.ID}, {"Name", s.Service.Name}, {"Tags", s.Service.Tags}, {"Port", s.Service.Port},
      {"Address", s.Service.Address}, {"Meta", s.Service.Meta}, {"Check", std::move(check)},
  };
  // By default dump throws on text that is not valid UTF-8; the replace handler puts U+FFFD in its
  // place, so a bad tag or meta value does not raise an exception.
  std::string body = reg.dump(-1, ' ', false, json::error_handler_t::replace);
  auto r = Do("PUT", "/v1/agent/service/register", {{"replace-existing-checks", "true"}}, &body);
  return r.ok() ? base::Error() : r.error();
}

// Goes through the catalog, which takes the node as well as the ID, so that SyncStep can remove an
// instance that sits on another node.
base::Error Consul::DeregisterService(std::string_view node, std::string_view id) {
  json dereg = {{"Node", node}, {"ServiceID", id}};
  std::string body = dereg.dump(-1, ' ', false, json::error_handler_t::replace);
  auto r = Do("PUT", "/v1/catalog/deregister", {}, &body);
  return r.ok() ? base::Error() : r.error();
}

// Works as a probe: the answer must arrive and be valid JSON, but its content is dropped.
base::Error Consul::AgentSelf() {
  auto r = Get("/v1/agent/self", {});
  if (!r.ok()) return r.error();
  auto j = ParseJSON(*r, "agent self");
  return j.ok() ? base::Error() : j.error();
}

// Returns the cached list, fetching it again once it is older than the update interval. Times are
// whole seconds: with an interval of 60 and an update at 1000, a call at 1060 uses the cache and
// one at 1061 fetches. A failed fetch is returned as an error and leaves list and time as they
// were, so the next call tries again.
base::Result<std::vector<std::string>> Consul::AvailableDataCenters() {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count();
  int64_t every = std::chrono::duration_cast<std::chrono::seconds>(settings_.DatacenterListUpdateInterval).count();
  if (now - dataCentersListLastUpdateAt_.load() > every) {
    auto body = Get("/v1/catalog/datacenters", {});
    auto parsed = body.ok() ? ParseDatacenters(*body) : base::Result<std::vector<std::string>>(body.error());
    if (!parsed.ok()) return base::Error::Wrap("consul catalog.Datacenters query err", parsed.error());
    std::vector<std::string> list = std::move(parsed).value();
    {
      // The lock is taken only after the request, so readers of the cached list do not wait for
      // the network.
      std::unique_lock lock(availableDataCentersLock_);
      availableDataCenters_ = list;
    }
    // Stored after the list, so a thread that sees the new time also finds the new list.
    dataCentersListLastUpdateAt_.store(now);
    logger_.Debugf("availableDataCenters updated: [{}]", fmt::join(list, " "));
  }
  std::shared_lock lock(availableDataCentersLock_);
  return availableDataCenters_;
}

// Calls query once with the given options, or once for each data center with Datacenter
// overwritten, and joins the results in list order. A data center whose query fails is logged and
// adds nothing, while a failure to get the list itself is returned.
template <typename T, typename QueryFn>
base::Result<std::vector<T>> Consul::PerDataCenter(const QueryOptions& first, QueryFn query) {
  if (!settings_.AllowScrapeAllDataCenters) return query(first);
  auto dcs = AvailableDataCenters();
  if (!dcs.ok()) return dcs.error();
  std::vector<T> all;
  for (const auto& dc : *dcs) {
    QueryOptions opts = first;
    opts.Datacenter = dc;
    auto part = query(opts);
    if (!part.ok()) {
      logger_.Warnf("Catalog.Service err: {}", part.error().message());
      continue;
    }
    for (auto& e : *part) all.push_back(std::move(e));
  }
  return all;
}

base::Result<std::vector<CatalogService>> Consul::CatalogEntries(std::string_view name, std::string_view tag,
                                                                 const QueryOptions& options) {
  Query q;
  if (!tag.empty()) q.emplace_back("tag", std::string(tag));
  if (!options.Datacenter.empty()) q.emplace_back("dc", options.Datacenter);
  if (!options.Filter.empty()) q.emplace_back("filter", options.Filter);
  // This handle serves only the escaping; Do creates its own for the request.
  CURL* esc = curl_easy_init();
  std::string path = "/v1/catalog/service/" + Escape(esc, name);
  curl_easy_cleanup(esc);
  auto body = Get(path, q);
  if (!body.ok()) return body.error();
  return ParseCatalogService(*body);
}

// Lists the instances of a service and then looks up the health of each. When all data centers are
// searched, the Datacenter in the options is overwritten, and a null options pointer means no
// filter.
base::Result<std::vector<CatalogService>> Consul::GetService(std::string_view name, std::string_view tag,
                                                             const QueryOptions* options) {
  QueryOptions opts = options != nullptr ? *options : QueryOptions{};
  std::vector<CatalogService> entries;
  if (!settings_.AllowScrapeAllDataCenters) {
    auto r = CatalogEntries(name, tag, opts);
    if (!r.ok()) return r.error();
    entries = std::move(r).value();
  } else {
    auto dcs = AvailableDataCenters();
    if (!dcs.ok()) return dcs.error();
    std::vector<base::Error> errs;
    for (const auto& dc : *dcs) {
      QueryOptions o = opts;
      o.Datacenter = dc;
      auto r = CatalogEntries(name, tag, o);
      if (!r.ok()) {
        logger_.Warnf("Catalog.Service err: {}", r.error().message());
        errs.push_back(r.error());
        continue;
      }
      for (auto& e : *r) entries.push_back(std::move(e));
    }
    // One answering data center is enough: with three, two failures still give the entries of the
    // third, and three failures give an error. An empty list of data centers gives an empty
    // result.
    if (!dcs->empty() && errs.size() == dcs->size()) return base::Errorf("all dcs has errors {}", ErrorList(errs));
  }
  for (auto& e : entries) {
    // Costs at least one more request per instance, and the first failed lookup discards the whole
    // listing.
    auto health = GetValidCheck(e.Name, e.ID);
    if (!health.ok()) return health.error();
    e.Health = std::move(health).value();
  }
  return entries;
}

// Finds the status of one instance by filtering the health entries of the service by ID. No entry
// is an error, but an entry without a "service:<id>" check gives an empty status. With several
// entries, the first one decides.
base::Result<std::string> Consul::GetValidCheck(std::string_view name, std::string_view id) {
  CURL* esc = curl_easy_init();
  std::string path = "/v1/health/service/" + Escape(esc, name);
  curl_easy_cleanup(esc);
  QueryOptions filtered;
  // For the ID web-1 this gives Checks.ServiceID=="web-1".
  filtered.Filter = "Checks.ServiceID==" + Quoted(id);
  auto entries = PerDataCenter<json>(filtered, [&](const QueryOptions& o) -> base::Result<std::vector<json>> {
    Query q{{"filter", o.Filter}};
    if (!o.Datacenter.empty()) q.emplace_back("dc", o.Datacenter);
    auto body = Get(path, q);
    if (!body.ok()) return body.error();
    return HealthEntries(*body);
  });
  if (!entries.ok()) return entries.error();
  if (entries->empty()) return base::Errorf("health check not found for service {}:{}", name, id);
  return ServiceCheckStatus(entries->front(), id);
}

base::Result<bool> Consul::IsExists(std::string_view name, std::string_view id) {
  QueryOptions filtered;
  // The agent does the filtering, so a non-empty answer is enough and the entries need no
  // comparing here.
  filtered.Filter = "ServiceID==" + Quoted(id);
  auto entries = PerDataCenter<CatalogService>(
      filtered, [&](const QueryOptions& o) { return CatalogEntries(name, "", o); });
  if (!entries.ok()) return entries.error();
  return !entries->empty();
}

// One round of upkeep: removes other instances that hold our address and port, then registers ours
// if it was not listed. If we are web-2 on port 80, a web-1 with the same address and port is
// removed, while one on port 81 stays. A failed removal is printed and does not stop the round.
base::Error Consul::SyncStep(const ServiceSettings& settings) {
  auto listed = GetService(settings.Service.Name, "", nullptr);
  if (!listed.ok()) return listed.error();
  bool ownListed = false;
  for (const auto& inst : *listed) {
    if (inst.ID == settings.Service.ID) {
      ownListed = true;
      // Skips the comparison below, which our own entry would match, so we do not deregister
      // ourselves.
      continue;
    }
    if (inst.Address == settings.Service.Address && inst.Port == settings.Service.Port) {
      if (auto err = DeregisterService(inst.Node, inst.ID)) {
        plain_.Printf("consul-service-instance deregister failed id={} err={} \n", inst.ID, err.message());
      } else {
        plain_.Printf("consul-service-instance deregistered id={} \n", inst.ID);
      }
    }
  }
  // Only the ID is compared, so changed settings are not sent while an instance with this ID is
  // listed.
  if (ownListed) return {};
  return RegisterService(settings);
}

// Runs the first round in the caller's thread, so its error can be returned and no thread starts
// after a failure. A zero or negative interval means just that round and leaves an earlier
// background thread running.
base::Error Consul::RegisterAndRemoveDuplicates(const ServiceSettings& settings, base::Duration interval) {
  if (auto err = SyncStep(settings)) return err;
  if (interval <= base::Duration::zero()) return {};
  // Must come before the lock, because it takes the same mutex. It also empties rereg_, since
  // assigning to a joinable std::thread ends the program.
  StopReRegistration();
  std::lock_guard lock(reregMu_);
  reregStop_ = false;
  // Settings and interval are copied because the thread goes on after this call has returned.
  rereg_ = std::thread([this, settings, interval] {
    std::unique_lock lk(reregMu_);
    // The wait yields false when the interval has passed, which starts a round, and true once stop
    // is set, which ends the thread. Testing the flag covers spurious wakeups and a stop set
    // before the wait began.
    while (!reregCv_.wait_for(lk, interval, [this] { return reregStop_; })) {
      // Released during the requests so that StopReRegistration can set the flag meanwhile; it
      // then waits for the round to finish.
      lk.unlock();
      if (auto err = SyncStep(settings)) plain_.Printf("error reregister service!! err={} \n", err.message());
      lk.lock();
    }
  });
  return {};
}

// Moves the thread out under the lock and joins it outside. The thread needs the mutex to leave
// its wait, so joining with it held would deadlock. Repeated calls find no thread and return at
// once.
void Consul::StopReRegistration() {
  std::thread t;
  {
    std::lock_guard lock(reregMu_);
    reregStop_ = true;
    t = std::move(rereg_);
  }
  reregCv_.notify_all();
  if (!t.joinable()) return;
  // A thread cannot join itself, so a call from the background thread detaches instead.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

base::Result<std::shared_ptr<Consul>> NewConsul(Settings settings, logger::Logger log,
                                                logger::plain::TextLogger plain, const base::Clock* clock) {
  auto c = std::make_shared<Consul>(std::move(settings), std::move(log), std::move(plain), clock);
  // An address that Connect rejects gives an error and no client. Reaching the agent is not tested
  // here; AgentSelf can do that.
  if (auto err = c->Connect()) return err;
  return c;
}

}  // namespace consul
