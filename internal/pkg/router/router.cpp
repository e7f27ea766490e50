/*
 * Answers operators' HTTP requests: probes, metrics, service information, static debug files and a
 * chart page. NewRouter constructs a Router and runs Init, which creates the readiness service
 * that the ready route dereferences, so Init must succeed before requests arrive. Install
 * registers lambdas that capture this, so the Router must outlive the server that holds them. Cors
 * sees a request first, then the matching handler runs, and ErrorPage supplies the body for a
 * status of 400 or more that has none. Handlers may run on several worker threads at once and keep
 * no per-request state in the Router.
 */
#include "internal/pkg/router/router.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/base/memory_trimmer.h"
#include "tools/pkg/healthCheck/health_check.h"
#include "tools/pkg/version/version.h"

#if defined(SFU_TEST_HOOKS) && defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_print_memory_profile(size_t top_percent, size_t max_number_of_contexts);
#endif

namespace router {

namespace {

constexpr const char* kJSON = "application/json";
constexpr const char* kPlain = "text/plain; charset=UTF-8";
constexpr const char* kHTML = "text/html; charset=UTF-8";
// The version parameter names the Prometheus text exposition format.
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// Install spells both prefixes out again in its patterns, so a change here must be made there too.
// The handlers cut the prefix off by its length.
constexpr std::string_view kResourcesPrefix = "/debug/resources/";
constexpr std::string_view kBwePrefix = "/debug/bwe/stats/";
#ifdef SFU_TEST_HOOKS
// Test builds only: what the allocator holds, for whole-process tests that
// judge memory (under AddressSanitizer the resident size says little). With
// ?profile, an AddressSanitizer build also writes the allocation stacks of
// most of its live bytes to standard error: where growth comes from.
constexpr const char* kAllocatorPath = "/debug/allocator";
#endif

// Whether path is one of the GET routes, for telling "no such path" (404)
// from "no such method" (405).
bool IsRoutedPath(std::string_view path) {
  // Repeats the exact paths registered in Install. A path added there but not here still works for
  // GET, but answers other methods with 404 instead of 405.
  for (std::string_view exact : {"/service-info", "/metrics", "/check", "/ping", "/healthCheck", "/app-healthcheck",
                                 "/api/v1/health", "/api/v1/ready"}) {
    if (path == exact) return true;
  }
#ifdef SFU_TEST_HOOKS
  if (path == kAllocatorPath) return true;
#endif
  if (path.starts_with(kResourcesPrefix)) return true;
  if (!path.starts_with(kBwePrefix)) return false;
  // Exactly one slash may follow the prefix: "a/b" is a route, "a" and "a/b/c" are not.
  std::string_view ids = path.substr(kBwePrefix.size());
  size_t slash = ids.find('/');
  return slash != std::string_view::npos && ids.find('/', slash + 1) == std::string_view::npos;
}

// Wording for the JSON body only; the status line takes its phrase from Reason in server.cpp, and
// the two differ for 413. Codes not listed fall back by class: 418 reads "Bad Request", 502
// "Internal Server Error".
std::string StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

// The raw request path, before percent-decoding, without the query.
std::string_view RawPath(const Request& req) {
  std::string_view t = req.target;
  // Without a '?' find gives npos and substr keeps the whole target. The view points into req and
  // must not outlive it.
  return t.substr(0, t.find('?'));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a signed char holds from 0x80 up, hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ContentTypeOf(const std::filesystem::path& p) {
  // Keys are lower case and keep the dot, the form the lookup below produces: "Dump.PCAP" is
  // searched as ".pcap".
  static const std::map<std::string, std::string> types = {
      {".css", "text/css; charset=utf-8"},       {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},                     {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},     {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},                    {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},             {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},               {".png", "image/png"},
      {".svg", "image/svg+xml"},                 {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},             {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},       {".pcap", "application/vnd.tcpdump.pcap"},
  };
  auto it = types.find(ToLower(p.extension().string()));
  return it != types.end() ? it->second : "application/octet-stream";
}

}  // namespace

bool IsSafeSegment(std::string_view id) {
  // Dots are allowed characters, so the loop below would let "." and ".." through; they have to be
  // refused first. A name such as "a..b" passes.
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

void WriteJSON(const Request& req, Response& res, int status, const nlohmann::ordered_json& body) {
  // Invalid UTF-8 is replaced by U+FFFD; with the default error handler dump would throw on it.
  std::string text = body.dump(req.has_param("pretty") ? 2 : -1, ' ', false,
                               nlohmann::ordered_json::error_handler_t::replace);
  // Markup characters are escaped so that a JSON answer opened in a browser
  // can never be read as HTML; these bytes only occur inside strings.
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Older JavaScript takes them for
      // line ends inside a string literal. The escape stands for all three bytes, so the loop
      // skips the other two.
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  res.status = status;
  res.set_content(out, kJSON);
}

// registry_ must read opts_, since opts has been moved from by then. That works because members
// are initialized in declaration order and opts_ is declared first.
Router::Router(logger::Logger log, std::shared_ptr<const configs::Config> cfg, std::shared_ptr<consul::Consul> consul,
               RouterOptions opts)
    : logger_(std::move(log)),
      cfg_(std::move(cfg)),
      consul_(std::move(consul)),
      opts_(std::move(opts)),
      registry_(opts_.registry != nullptr ? opts_.registry : &metrics::DefaultRegistry()),
      templates_(Template::Embedded()) {
  // With no workDir the current directory is read once, here, so a later change of directory does
  // not move the resources. A relative workDir stays relative and is resolved at each use.
  std::filesystem::path base = opts_.workDir.empty() ? std::filesystem::current_path() : std::filesystem::path(opts_.workDir);
  resourcesDir_ = (base / "resources").string();
}

Router::~Router() = default;

// Consul is the one check behind readiness. ready_ is set before the metrics are registered, so it
// exists even when this returns an error.
base::Error Router::Init() {
  auto check = healthCheck::NewConsulHealthCheckService(consul_, healthCheck::kStatusWARN, logger_, opts_.clock);
  ready_ = healthCheck::NewExtendedHealthCheckService(logger_, {check});
  return metrics::RegisterMetrics(*registry_);
}

void Router::Install(Routes& s) const {
  s.set_pre_routing_handler([this](const Request& req, Response& res) { return Cors(req, res); });
  s.set_error_handler([this](const Request& req, Response& res) { return ErrorPage(req, res); });
  s.set_exception_handler([this](const Request& req, Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    // Rethrowing is the way to get at the exception's text. What does not derive from
    // std::exception keeps the default wording.
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger_.Errorf("[PANIC RECOVER] {} {} {}", what, req.method, req.path);
    // Drops whatever the handler had written, including the CORS headers, so Cors has to run again
    // or a page from another origin could not read the error. The body stays empty on purpose:
    // Dispatch then calls ErrorPage, which writes the JSON.
    res = Response();
    (void)Cors(req, res);
    res.status = 500;
  });

  s.Get("/service-info", [this](const auto& req, auto& res) { ServiceInfo(req, res); });
  s.Get("/metrics", [this](const auto&, auto& res) { res.set_content(registry_->Exposition(), kMetricsType); });
  s.Get("/check", [](const auto&, auto& res) { res.status = 204; });
  s.Get("/ping", [this](const auto& req, auto& res) { Ping(req, res); });
  s.Get("/healthCheck", [](const auto&, auto& res) { res.status = 204; });
  s.Get("/app-healthcheck", [](const auto& req, auto& res) { WriteJSON(req, res, 200, ""); });
  s.Get("/api/v1/health", [](const auto& req, auto& res) { WriteJSON(req, res, 200, ""); });
  s.Get("/api/v1/ready", [this](const auto& req, auto& res) { Ready(req, res); });
  s.Get("/debug/resources/.*", [this](const auto& req, auto& res) { Static(req, res); });
  s.Get("/debug/bwe/stats/.*", [this](const auto& req, auto& res) { BweStats(req, res); });
#ifdef SFU_TEST_HOOKS
  s.Get(kAllocatorPath, [](const auto& req, auto& res) {
#if defined(__SANITIZE_ADDRESS__)
    if (req.has_param("profile")) __sanitizer_print_memory_profile(90, 30);
#endif
    WriteJSON(req, res, 200,
              nlohmann::ordered_json{{"liveBytes", base::AllocatorLiveBytes()}, {"residentBytes", base::ResidentBytes()}});
  });
#endif
}

HandlerResponse Router::Cors(const Request& req, Response& res) const {
  const std::string origin = req.get_header_value("Origin");
  res.headers.emplace("Vary", "Origin");
  // Other requests only gain headers here and go on to their route; the status is left unset.
  if (req.method != "OPTIONS") {
    if (!origin.empty()) res.set_header("Access-Control-Allow-Origin", "*");
    return HandlerResponse::Unhandled;
  }
  // Preflight: answered here for every path.
  res.status = 204;
  if (origin.empty()) return HandlerResponse::Handled;
  // Added with emplace, since set_header would first erase the Vary field for Origin.
  res.headers.emplace("Vary", "Access-Control-Request-Method");
  res.headers.emplace("Vary", "Access-Control-Request-Headers");
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
  const std::string asked = req.get_header_value("Access-Control-Request-Headers");
  // The header names asked for are echoed back, so the preflight allows whichever ones the client
  // wants to send.
  if (!asked.empty()) res.set_header("Access-Control-Allow-Headers", asked);
  return HandlerResponse::Handled;
}

HandlerResponse Router::ErrorPage(const Request& req, Response& res) const {
  // Handlers that wrote their own answer keep it.
  if (res.has_content()) return HandlerResponse::Unhandled;
  // Dispatch tries routes for GET and HEAD only, so any other method arrives here as 404. POST
  // /ping becomes 405 because the path is known; POST /nothing stays 404. OPTIONS does not get
  // here, as Cors has answered it.
  if (res.status == 404 && req.method != "GET" && req.method != "HEAD") {
    if (IsRoutedPath(req.path)) {
      res.status = 405;
      res.set_header("Allow", "OPTIONS, GET");
    }
  }
  WriteJSON(req, res, res.status, {{"message", StatusText(res.status)}});
  return HandlerResponse::Handled;
}

void Router::ServiceInfo(const Request& req, Response& res) const {
  WriteJSON(req, res, 200, version::NewServiceInfo(cfg_->serviceVersion).ToJSON());
}

void Router::Ping(const Request& req, Response& res) const {
  if (req.get_param_value("service_node_id") == cfg_->serviceNodeID) {
    res.status = 204;
    return;
  }
  WriteJSON(req, res, 400, "service_node_id is not equal to executed one in this instance");
}

void Router::Ready(const Request& req, Response& res) const {
  auto answer = ready_->CheckReady();
  WriteJSON(req, res, answer.httpStatus, answer.body.ToJSON());
}

void Router::Static(const Request& req, Response& res) const {
  namespace fs = std::filesystem;
  // The refusal is set first, so each early return below is a 404 whose body ErrorPage writes.
  // Only the last step turns it into 200.
  res.status = 404;
  std::string_view raw = RawPath(req);
  // Encoded dots and NUL bytes have no business in a resource name; refusing
  // them outright leaves no decoding trick that could climb out of the tree.
  std::string lowered = ToLower(raw);
  // This has to look at the raw target, because in req.path the escapes are already decoded and
  // "%2e" is an ordinary dot.
  if (lowered.find("%2e") != std::string::npos || lowered.find("%00") != std::string::npos) return;
  const std::string& path = req.path;
  if (!path.starts_with(kResourcesPrefix) || path.find('\0') != std::string::npos) return;
  std::string_view rel = std::string_view(path).substr(kResourcesPrefix.size());
  fs::path target = resourcesDir_;
  size_t start = 0;
  // Walks the decoded path segment by segment; an encoded slash splits like a literal one. Empty
  // segments are skipped, so "css//a.css" becomes css/a.css. With "css/" the second round starts
  // at the end of rel, finds an empty segment and leaves through the break.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    std::string_view seg = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg == "." || seg == "..") return;
    // Appending an absolute path would replace target altogether. A segment holds no slash, so
    // that cannot happen here.
    if (!seg.empty()) target /= std::string(seg);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::error_code ec;
  if (fs::is_directory(target, ec)) target /= "index.html";
  // Links inside the tree must not lead out of it either.
  fs::path root = fs::canonical(resourcesDir_, ec);
  if (ec) return;
  // canonical resolves the links and fails for a path that does not exist, so this is also where a
  // missing file ends as 404.
  fs::path real = fs::canonical(target, ec);
  if (ec) return;
  // Compares whole path components. With the root /srv/resources, a plain string prefix test would
  // accept /srv/resources-old/x; here "resources" and "resources-old" differ, the root is not used
  // up and the request is refused.
  auto [rootEnd, realIt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (rootEnd != root.end()) return;
  struct stat st {};
  // The size found here becomes the Content-Length, which makes sense for regular files only.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  res.status = 200;
  // Only records the path and size; the worker thread opens the file after the handler has
  // returned.
  res.set_file(real.string(), static_cast<size_t>(st.st_size), ContentTypeOf(real));
}

void Router::BweStats(const Request& req, Response& res) const {
  // Splitting the raw path keeps an encoded slash inside its ID: "a%2Fb/c" is the event "a/b" and
  // the session "c", and IsSafeSegment then refuses the event. The route matched on the decoded
  // path, so a target with an escape within the prefix gets this far and fails the test below.
  std::string_view raw = RawPath(req);
  if (!raw.starts_with(kBwePrefix)) {
    res.status = 404;
    res.set_content("unknown session", kPlain);
    return;
  }
  std::string_view rest = raw.substr(kBwePrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
    res.status = 404;  // not this route: the default page
    return;
  }
  const std::optional<std::string> event = DecodeURLStrict(rest.substr(0, slash));
  const std::optional<std::string> session = DecodeURLStrict(rest.substr(slash + 1));
  // Tells a broken escape from an empty ID: "%zz" skips both 400 answers and ends as 404.
  const bool decoded = event && session;
  const std::string eventID = event.value_or("");
  const std::string sessionID = session.value_or("");
  if (decoded && eventID.empty()) {
    res.status = 400;
    res.set_content("event id is empty", kPlain);
    return;
  }
  if (decoded && sessionID.empty()) {
    res.status = 400;
    res.set_content("session id is empty", kPlain);
    return;
  }
  // The IDs name a file: each must stay one plain path segment.
  struct stat st {};
  std::string file = resourcesDir_ + "/bwe/stats/" + eventID + "_" + sessionID + ".csv";
  // Evaluated left to right, so stat sees the name only after both IDs have passed. Event e1 and
  // session s2 ask for e1_s2.csv; only its existence matters here, the content is not read.
  if (!decoded || !IsSafeSegment(eventID) || !IsSafeSegment(sessionID) || ::stat(file.c_str(), &st) != 0) {
    res.status = 404;
    res.set_content("unknown session", kPlain);
    return;
  }
  std::string page;
  // A failed render leaves the body empty, so the client gets the generic error page and the cause
  // goes to the log only.
  if (auto err = templates_.Render(page, "bwe-stats.html")) {
    logger_.Errorf("failed to render bwe stats page: {}", err.message());
    res.status = 500;
    return;
  }
  res.status = 200;
  res.set_content(page, kHTML);
}

base::Result<std::shared_ptr<Router>> NewRouter(logger::Logger log, std::shared_ptr<const configs::Config> cfg,
                                                std::shared_ptr<consul::Consul> consul, RouterOptions opts) {
  auto r = std::make_shared<Router>(std::move(log), std::move(cfg), std::move(consul), std::move(opts));
  // A router whose Init failed is dropped here, so callers never receive one without registered
  // metrics.
  if (auto err = r->Init()) return err;
  return r;
}

}  // namespace router
