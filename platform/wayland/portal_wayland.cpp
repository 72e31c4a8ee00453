#include "platform/wayland/portal_wayland.hpp"

#include "platform/linux/backends_linux.hpp"
#include "platform/wayland/restore_token_wayland.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <set>
#include <thread>
#include <utility>
#include <variant>

namespace corvane::platform::wayland {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr std::uint32_t kKeyboard = 1, kPointer = 2;
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2, kCursorMetadata = 4;
// Kept until the person revokes it, across restarts of the agent.
constexpr std::uint32_t kPersistUntilRevoked = 2;
// The first versions that keep a session across starts.
constexpr std::uint32_t kRemoteDesktopPersists = 2;
constexpr std::uint32_t kScreenCastPersists = 4;
// The steps before the start show nothing to the person and answer at once.
constexpr std::chrono::milliseconds kStepBound{5000};
constexpr std::chrono::milliseconds kLongestAnswerBound{10 * 60 * 1000};
constexpr std::chrono::milliseconds kDefaultAnswerBound{2 * 60 * 1000};

using Option = std::variant<std::string, std::uint32_t, bool>;
using Options = std::vector<std::pair<std::string, Option>>;

int appendOptions(sd_bus_message* m, const Options& options) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [key, value] : options) {
    if (r < 0) return r;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", key.c_str());
    if (r >= 0) {
      if (auto* s = std::get_if<std::string>(&value)) {
        r = sd_bus_message_append(m, "v", "s", s->c_str());
      } else if (auto* u = std::get_if<std::uint32_t>(&value)) {
        r = sd_bus_message_append(m, "v", "u", *u);
      } else {
        r = sd_bus_message_append(m, "v", "b", std::get<bool>(value) ? 1 : 0);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// A request's Response, read on the bus thread.
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  bool answered = false;
  std::uint32_t code = 2;
  std::string sessionHandle;
  std::string restoreToken;
  std::vector<PortalStream> streams;
};

int readStreams(sd_bus_message* m, std::vector<PortalStream>& streams) {
  int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
  if (r < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "(ua{sv})")) < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
    PortalStream s;
    if ((r = sd_bus_message_read(m, "u", &s.node)) < 0) return r;
    r = readDictionary(m, [&](const std::string& key) {
      std::int32_t a = 0, b = 0;
      if (key == "position") {
        const int q = sd_bus_message_read(m, "v", "(ii)", &a, &b);
        if (q >= 0) s.placed = true, s.x = a, s.y = b;
        return q;
      }
      if (key == "size") {
        const int q = sd_bus_message_read(m, "v", "(ii)", &a, &b);
        if (q >= 0) s.width = a, s.height = b;
        return q;
      }
      return sd_bus_message_skip(m, "v");
    });
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    streams.push_back(s);
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return sd_bus_message_exit_container(m);
}

void readAnswer(sd_bus_message* m, Answer& answer) {
  std::uint32_t code = 2;
  std::string session, token;
  std::vector<PortalStream> streams;
  int r = sd_bus_message_read(m, "u", &code);
  if (r >= 0) {
    r = readDictionary(m, [&](const std::string& key) {
      const char* text = nullptr;
      if (key == "session_handle") {
        const int q = sd_bus_message_read(m, "v", "s", &text);
        if (q >= 0 && text) session = text;
        return q;
      }
      if (key == "restore_token") {
        const int q = sd_bus_message_read(m, "v", "s", &text);
        if (q >= 0 && text) token = text;
        return q;
      }
      if (key == "streams") return readStreams(m, streams);
      return sd_bus_message_skip(m, "v");
    });
  }
  std::lock_guard lock(answer.mutex);
  if (answer.answered) return;
  answer.answered = true;
  // An answer we cannot read is no success.
  answer.code = r < 0 && code == 0 ? 2 : code;
  answer.sessionHandle = std::move(session);
  answer.restoreToken = std::move(token);
  answer.streams = std::move(streams);
  answer.cv.notify_all();
}

std::string errorText(const sd_bus_error& error, int r) {
  if (error.message) return error.message;
  if (error.name) return error.name;
  return "error " + std::to_string(r);
}

struct Call {
  const char* interface;
  const char* method;
  std::string session;        // the first argument when not empty
  bool parentWindow = false;  // a "s" parent window after the session
  Options options;
};

// Calls a request method and waits for its Response; `outcome` says how it
// went when it did not answer 0.
std::shared_ptr<Answer> request(Bus& bus, const std::string& sender, const std::string& token, Call call,
                                std::chrono::milliseconds bound, PortalOutcome& outcome, std::string& why) {
  const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  auto answer = std::make_shared<Answer>();
  const std::uint64_t watch = bus.subscribe(
      "type='signal',sender='org.freedesktop.portal.Desktop',interface='org.freedesktop.portal.Request',"
      "member='Response',path='" + path + "'",
      [answer](sd_bus_message* m) { readAnswer(m, *answer); });
  if (watch == 0) {
    outcome = bus.connected() ? PortalOutcome::failed : PortalOutcome::lost;
    why = "the bus did not take our subscription";
    return nullptr;
  }
  call.options.insert(call.options.begin(), {"handle_token", token});
  struct Sent {
    std::mutex mutex;
    int r = 0;
    std::string why;
    std::string handle;
  };
  auto sent = std::make_shared<Sent>();
  const bool ran = bus.run(
      [call, sent](sd_bus* b) {
        sd_bus_message* m = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_message_new_method_call(b, &m, kPortal, kPortalPath, call.interface, call.method);
        if (r >= 0 && !call.session.empty()) r = sd_bus_message_append(m, "o", call.session.c_str());
        if (r >= 0 && call.parentWindow) r = sd_bus_message_append(m, "s", "");
        if (r >= 0) r = appendOptions(m, call.options);
        if (r >= 0) r = sd_bus_call(b, m, 0, &error, &reply);
        const char* handle = nullptr;
        if (r >= 0) r = sd_bus_message_read(reply, "o", &handle);
        std::lock_guard lock(sent->mutex);
        sent->r = r;
        if (r < 0) sent->why = std::string(call.method) + ": " + errorText(error, r);
        if (handle) sent->handle = handle;
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
      },
      kCallTimeout + std::chrono::milliseconds(500));
  int r = 0;
  {
    std::lock_guard lock(sent->mutex);
    r = ran ? sent->r : -ETIMEDOUT;
    why = ran ? sent->why : std::string(call.method) + ": the portal did not answer in time";
  }
  if (r < 0) {
    bus.unsubscribe(watch);
    // No answer to the call at all is a portal that is gone or stuck.
    outcome = !bus.connected() || r == -ETIMEDOUT || r == -EHOSTUNREACH || r == -ENOTCONN ? PortalOutcome::lost
                                                                                          : PortalOutcome::failed;
    return nullptr;
  }
  bool answered = false;
  {
    std::unique_lock lock(answer->mutex);
    answered = answer->cv.wait_for(lock, bound, [&] { return answer->answered; });
  }
  bus.unsubscribe(watch);
  if (!answered) {
    // Nobody answered: the question is withdrawn, so that a late yes grants
    // nothing.
    bus.post([path](sd_bus* b) {
      sd_bus_call_method_async(b, nullptr, kPortal, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                               nullptr, "");
    });
    // Only the start asks the person (it is the step with a parent window
    // for its dialog). A step that shows nothing and does not answer is a
    // portal that is stuck, not a person who said no: the one answer is
    // never tried again, the other is.
    outcome = call.parentWindow ? PortalOutcome::unanswered : PortalOutcome::lost;
    why = std::string(call.method) + ": no answer in time";
    return nullptr;
  }
  std::lock_guard lock(answer->mutex);
  if (answer->code != 0) {
    outcome = answer->code == 1 ? PortalOutcome::declined : PortalOutcome::failed;
    why = std::string(call.method) + (answer->code == 1 ? ": declined" : ": the portal gave up");
    return nullptr;
  }
  outcome = PortalOutcome::started;
  return answer;
}

void closeSessionAsync(Bus& bus, const std::string& session) {
  bus.post([session](sd_bus* b) {
    sd_bus_call_method_async(b, nullptr, kPortal, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                             nullptr, "");
  });
}

}  // namespace

std::uint32_t monitorIdOfStream(const PortalStream& stream) {
  return monitorIdFor("portal@" + std::to_string(stream.x) + "," + std::to_string(stream.y));
}

std::vector<Monitor> monitorsOfStreams(const std::vector<PortalStream>& given) {
  std::vector<PortalStream> streams;
  std::int32_t right = 0;
  for (const PortalStream& s : given) {
    if (s.width <= 0 || s.height <= 0) continue;
    if (s.placed) right = std::max(right, s.x + s.width);
    streams.push_back(s);
  }
  // Streams without a place go after the rightmost placed one.
  for (PortalStream& s : streams) {
    if (s.placed) continue;
    s.x = right;
    s.y = 0;
    right += s.width;
  }
  std::vector<Monitor> monitors;
  std::set<std::uint32_t> seen;
  for (const PortalStream& s : streams) {
    Monitor m;
    m.id = monitorIdOfStream(s);
    if (!seen.insert(m.id).second) continue;
    m.connector = "portal stream " + std::to_string(s.node);
    m.x = s.x;
    m.y = s.y;
    m.width = s.width;
    m.height = s.height;
    m.primary = monitors.empty();
    monitors.push_back(m);
  }
  return monitors;
}

std::chrono::milliseconds portalAnswerBound() {
  const char* given = std::getenv("CORVANE_PORTAL_ANSWER_MS");
  if (!given || !*given) return kDefaultAnswerBound;
  char* end = nullptr;
  const long long ms = std::strtoll(given, &end, 10);
  if (*end != '\0' || ms <= 0) return kDefaultAnswerBound;
  return std::min(std::chrono::milliseconds(ms), kLongestAnswerBound);
}

Failure portalFailure(PortalOutcome outcome, const std::string& why) {
  switch (outcome) {
    case PortalOutcome::declined:
      return {kStreamErrorDomain, kStreamErrorUserDeclined, "Sharing the screen was declined."};
    case PortalOutcome::unanswered:
      return {kStreamErrorDomain, kStreamErrorUserDeclined, "Nobody allowed sharing the screen in time."};
    case PortalOutcome::lost:
      return {kStreamErrorDomain, kStreamErrorConnectionInterrupted,
              "The connection to the desktop portal was interrupted."};
    case PortalOutcome::started:
    case PortalOutcome::failed:
      break;
  }
  return {kStreamErrorDomain, -3802, "The desktop portal did not start the screen cast: " + why};
}

// PortalCast

PortalCast::~PortalCast() {
  bus_->unsubscribe(closedWatch_);
  bus_->unsubscribe(ownerWatch_);
  bool wasClosed = false;
  {
    std::lock_guard lock(mutex_);
    wasClosed = closed_;
  }
  if (!wasClosed) closeSessionAsync(*bus_, session_);
}

std::optional<PortalStream> PortalCast::streamFor(std::uint32_t monitorId) const {
  for (const PortalStream& s : streams_) {
    if (monitorIdOfStream(s) == monitorId && s.width > 0 && s.height > 0) return s;
  }
  return std::nullopt;
}

int PortalCast::openPipeWire(std::chrono::milliseconds bound) {
  struct Opened {
    std::mutex mutex;
    int fd = -1;
    bool abandoned = false;
  };
  auto opened = std::make_shared<Opened>();
  const std::string session = session_;
  const bool ran = bus_->run(
      [session, opened](sd_bus* b) {
        sd_bus_message* m = nullptr;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_call(b, &m, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote");
        if (r >= 0) r = sd_bus_message_append(m, "o", session.c_str());
        if (r >= 0) r = appendOptions(m, {});
        if (r >= 0) r = sd_bus_call(b, m, 0, nullptr, &reply);
        int fd = -1;
        if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
          // The message owns its descriptor: ours is a copy.
          fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        } else {
          fd = -1;
        }
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
        std::lock_guard lock(opened->mutex);
        if (opened->abandoned) {
          if (fd >= 0) ::close(fd);
          return;
        }
        opened->fd = fd;
      },
      bound);
  std::lock_guard lock(opened->mutex);
  if (!ran) {
    opened->abandoned = true;
    return -1;
  }
  return opened->fd;
}

std::uint64_t PortalCast::onClosed(std::function<void()> handler) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    handler();
    return 0;
  }
  handlers_.emplace(++lastHandler_, std::move(handler));
  return lastHandler_;
}

void PortalCast::forget(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  handlers_.erase(token);
}

bool PortalCast::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void PortalCast::close() {
  std::map<std::uint64_t, std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    handlers.swap(handlers_);
  }
  for (auto& [token, handler] : handlers) handler();
}

// Portal

std::shared_ptr<Portal> Portal::inUse() {
  if (linux_desktop::chosenBackend() != linux_desktop::Backend::portal) return nullptr;
  static std::mutex mutex;
  // Kept for the life of the process with its thread, which is never joined.
  static std::shared_ptr<Portal>* portal = nullptr;
  std::lock_guard lock(mutex);
  if (!portal) {
    portal = new std::shared_ptr<Portal>(std::make_shared<Portal>(Bus::shared()));
    std::thread([raw = portal->get()] { raw->letGoWhenDue(); }).detach();
  }
  return *portal;
}

Portal::Portal(std::shared_ptr<Bus> bus) : bus_(std::move(bus)), displays_(Displays::create(nullptr)) {}

std::shared_ptr<PortalCast> Portal::acquire(Failure& failure) {
  std::lock_guard start(starting_);
  {
    std::lock_guard lock(mutex_);
    if (auto cast = current_.lock(); cast && !cast->closed() && (cast->takesInput() || !inputWanted_)) return cast;
  }
  const bool input = inputWanted_ || !viewOnlyCastPersistsAlone();
  auto cast = this->start(failure, input);
  std::lock_guard lock(mutex_);
  if (cast) current_ = cast;
  return cast;
}

void Portal::keepFor(std::shared_ptr<PortalCast> cast, std::chrono::milliseconds grace) {
  std::shared_ptr<PortalCast> before;
  {
    std::lock_guard lock(mutex_);
    before = std::exchange(kept_, std::move(cast));
    keptUntil_ = std::chrono::steady_clock::now() + grace;
  }
  keptChanged_.notify_all();
}

// The portal's own thread, for the life of the process.
void Portal::letGoWhenDue() {
  std::unique_lock lock(mutex_);
  while (true) {
    keptChanged_.wait(lock, [&] { return kept_ != nullptr; });
    if (keptChanged_.wait_until(lock, keptUntil_, [&] { return std::chrono::steady_clock::now() >= keptUntil_; })) {
      auto last = std::exchange(kept_, nullptr);
      // Closing asks the bus thread, which never waits for this lock.
      lock.unlock();
      last.reset();
      lock.lock();
    }
  }
}

bool Portal::viewOnlyCastPersistsAlone() {
  if (viewOnlyAlone_) return *viewOnlyAlone_;
  struct Versions {
    std::mutex mutex;
    bool read = false;
    std::uint32_t remoteDesktop = 0, screenCast = 0;
  };
  auto versions = std::make_shared<Versions>();
  const bool ran = bus_ && bus_->run(
                               [versions](sd_bus* b) {
                                 std::uint32_t rd = 0, sc = 0;
                                 const bool read = sd_bus_get_property_trivial(b, kPortal, kPortalPath, kRemoteDesktop,
                                                                               "version", nullptr, 'u', &rd) >= 0 &&
                                                   sd_bus_get_property_trivial(b, kPortal, kPortalPath, kScreenCast,
                                                                               "version", nullptr, 'u', &sc) >= 0;
                                 std::lock_guard lock(versions->mutex);
                                 versions->read = read;
                                 versions->remoteDesktop = rd;
                                 versions->screenCast = sc;
                               },
                               kCallTimeout);
  std::lock_guard lock(versions->mutex);
  // Unread versions are asked again next time, and meanwhile the start is
  // the remote-desktop one it always was.
  if (!ran || !versions->read) return false;
  viewOnlyAlone_ = versions->remoteDesktop < kRemoteDesktopPersists && versions->screenCast >= kScreenCastPersists;
  return *viewOnlyAlone_;
}

std::shared_ptr<PortalCast> Portal::start(Failure& failure, bool input) {
  if (!bus_ || !bus_->connected()) {
    failure = portalFailure(PortalOutcome::lost, "no session bus");
    return nullptr;
  }
  if (sender_.empty()) {
    auto name = std::make_shared<std::string>();
    auto guard = std::make_shared<std::mutex>();
    bus_->run(
        [name, guard](sd_bus* b) {
          const char* unique = nullptr;
          std::lock_guard lock(*guard);
          if (sd_bus_get_unique_name(b, &unique) >= 0 && unique) *name = unique;
        },
        kCallTimeout);
    std::lock_guard lock(*guard);
    // ":1.42" is spelt "1_42" in the portal's paths.
    for (char c : *name) {
      if (c != ':') sender_ += c == '.' ? '_' : c;
    }
    if (sender_.empty()) {
      failure = portalFailure(PortalOutcome::lost, "no name on the session bus");
      return nullptr;
    }
  }
  const std::string stem = "corvane" + std::to_string(getpid()) + "_";
  auto token = [&] { return stem + std::to_string(++lastToken_); };

  PortalOutcome outcome = PortalOutcome::failed;
  std::string why;
  const char* kind = input ? kRemoteDesktop : kScreenCast;
  const std::string sessionToken = token();
  auto created = request(*bus_, sender_, token(), Call{kind, "CreateSession", "", false,
                                                       {{"session_handle_token", sessionToken}}},
                         kStepBound, outcome, why);
  if (!created) {
    failure = portalFailure(outcome, why);
    return nullptr;
  }
  std::string session = created->sessionHandle;
  if (session.empty()) session = "/org/freedesktop/portal/desktop/session/" + sender_ + "/" + sessionToken;
  std::shared_ptr<PortalCast> cast(new PortalCast(bus_, session, input));
  std::weak_ptr<PortalCast> weak = cast;
  cast->closedWatch_ = bus_->subscribe(
      "type='signal',sender='org.freedesktop.portal.Desktop',interface='org.freedesktop.portal.Session',"
      "member='Closed',path='" + session + "'",
      [weak](sd_bus_message*) {
        if (auto c = weak.lock()) c->close();
      });
  cast->ownerWatch_ = bus_->subscribe(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='org.freedesktop.portal.Desktop'",
      [weak](sd_bus_message* m) {
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || (after && *after)) return;
        if (auto c = weak.lock()) c->close();
      });
  // From here on a failure closes the session (the cast's destructor).

  // Each kind of session has its own token: the portal keeps what the person
  // allowed for a screen cast apart from what they allowed for remote
  // desktop.
  const std::string tokenPath = input ? restoreTokenPath() : viewRestoreTokenPath();
  const std::optional<std::string> restore = readRestoreToken(tokenPath);
  if (input) {
    Options devices{{"types", kKeyboard | kPointer}, {"persist_mode", kPersistUntilRevoked}};
    if (restore) devices.emplace_back("restore_token", *restore);
    if (!request(*bus_, sender_, token(), Call{kRemoteDesktop, "SelectDevices", session, false, devices}, kStepBound,
                 outcome, why)) {
      failure = portalFailure(outcome, why);
      return nullptr;
    }
  }

  // The pointer as metadata when the portal offers it (we draw it, or not,
  // as the stream asks); else in the picture.
  auto modes = std::make_shared<std::atomic<std::uint32_t>>(0);
  bus_->run(
      [modes](sd_bus* b) {
        std::uint32_t value = 0;
        if (sd_bus_get_property_trivial(b, kPortal, kPortalPath, kScreenCast, "AvailableCursorModes", nullptr, 'u',
                                        &value) >= 0) {
          modes->store(value);
        }
      },
      kCallTimeout);
  const std::uint32_t cursor = (modes->load() & kCursorMetadata) != 0 ? kCursorMetadata : kCursorEmbedded;
  Options sources{{"types", kSourceMonitor}, {"multiple", true}, {"cursor_mode", cursor}};
  // A remote-desktop session persists through its devices; a screen cast of
  // its own through its sources.
  if (!input) {
    sources.emplace_back("persist_mode", kPersistUntilRevoked);
    if (restore) sources.emplace_back("restore_token", *restore);
  }
  if (!request(*bus_, sender_, token(), Call{kScreenCast, "SelectSources", session, false, sources}, kStepBound,
               outcome, why)) {
    failure = portalFailure(outcome, why);
    return nullptr;
  }

  // The one step that may ask the person.
  auto started =
      request(*bus_, sender_, token(), Call{kind, "Start", session, true, {}}, portalAnswerBound(), outcome, why);
  if (!started) {
    failure = portalFailure(outcome, why);
    return nullptr;
  }
  // Each start hands out a new token and retires the one it was given.
  if (plausibleRestoreToken(started->restoreToken)) writeRestoreToken(tokenPath, started->restoreToken);
  cast->streams_ = started->streams;
  auto monitors = monitorsOfStreams(cast->streams_);
  if (monitors.empty()) {
    failure = portalFailure(PortalOutcome::failed, "no screen was shared");
    return nullptr;
  }
  displays_->replace(std::move(monitors));
  if (cast->closed()) {
    failure = portalFailure(PortalOutcome::lost, "the portal closed the session");
    return nullptr;
  }
  return cast;
}

// Input

namespace {

// The portal hands each call to a thread of its own, so calls sent together
// may reach the compositor in another order (a release before its press).
// Each call is therefore sent once the one before it was answered; the
// connection's call timeout bounds each wait. Bus thread only.
struct InputQueue {
  std::deque<sd_bus_message*> waiting;
  bool inFlight = false;
};
// Far more than a person's input while a call waits; beyond it the portal
// is stuck and what comes is dropped.
constexpr std::size_t kLongestInputQueue = 4096;

InputQueue& inputQueue() {
  static auto* queue = new InputQueue;
  return *queue;
}

void sendNextInput(sd_bus* b);

int onInputAnswered(sd_bus_message* reply, void*, sd_bus_error*) {
  inputQueue().inFlight = false;
  sendNextInput(sd_bus_message_get_bus(reply));
  return 0;
}

void sendNextInput(sd_bus* b) {
  InputQueue& queue = inputQueue();
  while (!queue.inFlight && !queue.waiting.empty()) {
    sd_bus_message* m = queue.waiting.front();
    queue.waiting.pop_front();
    queue.inFlight = sd_bus_call_async(b, nullptr, m, onInputAnswered, nullptr, 0) >= 0;
    sd_bus_message_unref(m);
  }
}

template <typename... Args>
void notify(Bus& bus, const char* method, const char* signature, const std::string& session, Args... args) {
  bus.post([=](sd_bus* b) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(b, &m, kPortal, kPortalPath, kRemoteDesktop, method);
    if (r >= 0) r = sd_bus_message_append(m, "o", session.c_str());
    if (r >= 0) r = appendOptions(m, {});
    if (r >= 0) r = sd_bus_message_append(m, signature, args...);
    InputQueue& queue = inputQueue();
    if (r < 0 || queue.waiting.size() >= kLongestInputQueue) {
      sd_bus_message_unref(m);
      return;
    }
    queue.waiting.push_back(m);
    sendNextInput(b);
  });
}

}  // namespace

void portalKey(Bus& bus, const std::string& session, std::uint32_t code, bool down) {
  notify(bus, "NotifyKeyboardKeycode", "iu", session, static_cast<std::int32_t>(code), down ? 1u : 0u);
}
void portalButton(Bus& bus, const std::string& session, std::int32_t code, bool down) {
  notify(bus, "NotifyPointerButton", "iu", session, code, down ? 1u : 0u);
}
void portalMotion(Bus& bus, const std::string& session, std::uint32_t node, double x, double y) {
  notify(bus, "NotifyPointerMotionAbsolute", "udd", session, node, x, y);
}
void portalWheel(Bus& bus, const std::string& session, std::int32_t steps) {
  notify(bus, "NotifyPointerAxisDiscrete", "ui", session, 0u, steps);
}

}  // namespace corvane::platform::wayland
