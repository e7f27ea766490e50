/*
 * Builds a session's dump stage from the configuration, feeds it SSRCs and closes it.
 * SessionDumperBuilder returns a deferred builder that checks the settings and the path, then
 * makes the factory, whose callback passes the stage on to setDumper. AddDumpSSRCs and
 * CloseSessionDump later look the stage up through the session's interceptors and do nothing if
 * there is none.
 */
#include "internal/pkg/lumowebrtc/session_dumps.h"

#include <ctime>
#include <utility>

#include "pkg/tdump/interceptor.h"
#include "pkg/tdump/sink.h"

namespace lumowebrtc {

// Dashes stand in for the colons of the time, and its 19 characters plus the terminator fit the
// buffer. Resolution is one second, so two starts of an event within the same second give the same
// path.
std::string DumpsPath(std::string_view eventID, std::chrono::system_clock::time_point start) {
  const std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  localtime_r(&t, &local);
  char when[32];
  std::strftime(when, sizeof(when), "%Y-%m-%dT%H-%M-%S", &local);
  return fmt::format("{}/{}", eventID, when);
}

namespace {

// "<event ID>/<start time>", each one safe path segment.
bool IsEventDumpsPath(std::string_view path) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  return tdump::IsSafePathSegment(path.substr(0, slash)) && tdump::IsSafePathSegment(path.substr(slash + 1));
}

}  // namespace

DumperFactoryBuilder SessionDumperBuilder(SessionDumpParams p) {
  // The lambda owns the parameters, so they outlive this call, and errors in them surface only
  // when it is run. p.config must not be null.
  return [p = std::move(p)](SetDumperFunc setDumper) -> base::Result<std::shared_ptr<interceptor::Factory>> {
    const auto& dumps = p.config->dumps;
    std::vector<tdump::MediaKind> kinds;
    for (const auto& text : dumps.kinds) {
      auto kind = tdump::ParseMediaKind(text);
      if (!kind.ok()) return base::Error::Wrap("parse media kind", kind.error());
      kinds.push_back(*kind);
    }
    // Validated at start-up; a configuration built elsewhere still gets a
    // clear error rather than a guess.
    auto writeMode = tdump::ParseWriteMode(dumps.writeMode);
    auto dumpMode = tdump::ParseDumpMode(dumps.dumpMode);
    if (!writeMode) return base::Errorf("create factory: unknown write mode: {}", dumps.writeMode);
    if (!dumpMode) return base::Errorf("create factory: unknown dump mode: {}", dumps.dumpMode);
    // The event ID comes from the platform; as anything but one plain name
    // it could place the dump elsewhere.
    if (!IsEventDumpsPath(p.dumpsPath)) {
      return base::Errorf("create factory: unsafe dump path \"{}\": the event id must be one plain name",
                          p.dumpsPath);
    }
    auto factory = tdump::NewInterceptorFactory(p.log, p.sessionID, p.config->serviceNodeID, dumps.s3Bucket,
                                                p.dumpsPath, p.s3, *writeMode, *dumpMode,
        {tdump::WithSetInterceptorCallback(
             [setDumper](std::shared_ptr<tdump::Interceptor> stage) { setDumper(std::move(stage)); }),
         tdump::WithDumpKinds(std::move(kinds))});
    if (!factory.ok()) return base::Error::Wrap("create factory", factory.error());
    (*factory)->set_dumps_root(p.dumpsRoot);
    return std::shared_ptr<interceptor::Factory>(*factory);
  };
}

namespace {

// The cast yields null both when there is no dumper and when it is of another type, so callers
// test the result.
std::shared_ptr<tdump::Interceptor> Stage(const Interceptors& interceptors) {
  return std::dynamic_pointer_cast<tdump::Interceptor>(interceptors.GetDumper());
}

}  // namespace

void AddDumpSSRCs(const Interceptors& interceptors, const DumpSSRCs& ssrcs) {
  auto stage = Stage(interceptors);
  if (!stage) return;
  stage->AddAudioSSRCs(ssrcs.audio);
  stage->AddVideoSSRCs(ssrcs.video);
  stage->AddScreenSharingSSRCs(ssrcs.screenSharing);
}

void CloseSessionDump(const Interceptors& interceptors) {
  if (auto stage = Stage(interceptors)) (void)stage->Close();
}

}  // namespace lumowebrtc
