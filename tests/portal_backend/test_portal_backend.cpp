// A desktop portal backend for the tests: the remote-desktop and screen-cast
// halves that xdg-desktop-portal forwards to, answering without a dialog by
// forwarding to mutter's own services, as a desktop's backend does after the
// person said yes. CORVANE_TEST_PORTAL_MODE makes it say yes ("approve", the
// default), no ("deny"), or nothing at all ("silent"), or hangs on the step
// before, which shows the person nothing ("stuck"); every request it gets
// is written, one line each, to CORVANE_TEST_PORTAL_LOG (with whether it
// carried restore data, which half it came through, and at a start whether a
// desktop's backend would have shown its dialog: it does not when the
// session restores what the person allowed before).

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kName = "org.freedesktop.impl.portal.desktop.corvanetest";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kMutterRd = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterSc = "org.gnome.Mutter.ScreenCast";

std::string mode;
FILE* logFile = nullptr;
sd_bus* bus = nullptr;

void note(const std::string& line) {
  if (!logFile) return;
  std::fprintf(logFile, "%s\n", line.c_str());
  std::fflush(logFile);
}

struct Stream {
  std::string path;  // mutter's stream object
  std::uint32_t node = 0;
  bool added = false;
};

struct Session {
  std::string handle;
  std::uint32_t cursorMode = 2;
  bool restored = false;  // a selection step carried restore data
  std::string mutterRd;
  std::vector<Stream> streams;
  sd_bus_message* pendingStart = nullptr;  // the Start to answer once every stream has its node
  sd_bus_message* pendingSelect = nullptr;  // a SelectSources never answered ("stuck")
  sd_bus_slot* object = nullptr;
  std::vector<sd_bus_slot*> watches;
  ~Session() {
    if (!mutterRd.empty()) {
      sd_bus_call_method(bus, kMutterRd, mutterRd.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr,
                         nullptr, "");
    }
    for (sd_bus_slot* w : watches) sd_bus_slot_unref(w);
    sd_bus_slot_unref(object);
    sd_bus_message_unref(pendingStart);
    sd_bus_message_unref(pendingSelect);
  }
};
std::map<std::string, std::unique_ptr<Session>> sessions;

// Whether an a{sv} (at the read position) has `key`; the dictionary is read.
int optionsHave(sd_bus_message* m, const char* key, bool& found, std::uint32_t* cursorMode = nullptr) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* k = nullptr;
    if ((r = sd_bus_message_read(m, "s", &k)) < 0) return r;
    if (std::strcmp(k, key) == 0) found = true;
    if (cursorMode && std::strcmp(k, "cursor_mode") == 0) {
      r = sd_bus_message_read(m, "v", "u", cursorMode);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// "RemoteDesktop" or "ScreenCast": the half of the portal a request came
// through.
std::string half(sd_bus_message* m) {
  const char* interface = sd_bus_message_get_interface(m);
  const std::string name = interface ? interface : "";
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

int replyEmpty(sd_bus_message* m, std::uint32_t response) {
  return sd_bus_reply_method_return(m, "ua{sv}", response, 0);
}

int sessionClose(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<Session*>(userdata);
  note("Close");
  const std::string handle = s->handle;
  sd_bus_reply_method_return(m, "");
  sessions.erase(handle);
  return 1;
}

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", sessionClose, 0),
    SD_BUS_SIGNAL("Closed", "", 0),
    SD_BUS_VTABLE_END,
};

int createSession(sd_bus_message* m, void*, sd_bus_error*) {
  const char *handle = nullptr, *sessionHandle = nullptr, *app = nullptr;
  if (sd_bus_message_read(m, "oos", &handle, &sessionHandle, &app) < 0) return -EINVAL;
  auto s = std::make_unique<Session>();
  s->handle = sessionHandle;
  sd_bus_add_object_vtable(bus, &s->object, sessionHandle, "org.freedesktop.impl.portal.Session", kSessionVtable,
                           s.get());
  sessions[sessionHandle] = std::move(s);
  note("CreateSession via=" + half(m));
  return replyEmpty(m, 0);
}

Session* sessionOf(const char* handle) {
  auto it = sessions.find(handle ? handle : "");
  return it == sessions.end() ? nullptr : it->second.get();
}

int selectDevices(sd_bus_message* m, void*, sd_bus_error*) {
  const char *handle = nullptr, *sessionHandle = nullptr, *app = nullptr;
  if (sd_bus_message_read(m, "oos", &handle, &sessionHandle, &app) < 0) return -EINVAL;
  bool restored = false;
  optionsHave(m, "restore_data", restored);
  note(std::string("SelectDevices restore_data=") + (restored ? "yes" : "no"));
  Session* s = sessionOf(sessionHandle);
  if (s && restored) s->restored = true;
  return replyEmpty(m, s ? 0 : 2);
}

int selectSources(sd_bus_message* m, void*, sd_bus_error*) {
  const char *handle = nullptr, *sessionHandle = nullptr, *app = nullptr;
  if (sd_bus_message_read(m, "oos", &handle, &sessionHandle, &app) < 0) return -EINVAL;
  Session* s = sessionOf(sessionHandle);
  bool restored = false;
  std::uint32_t cursor = 2;
  optionsHave(m, "restore_data", restored, &cursor);
  if (s) s->cursorMode = cursor;
  if (s && restored) s->restored = true;
  note(std::string("SelectSources restore_data=") + (restored ? "yes" : "no") + " cursor_mode=" +
       std::to_string(cursor));
  if (s && mode == "stuck") {
    // A backend that hangs on a step that shows the person nothing.
    s->pendingSelect = sd_bus_message_ref(m);
    return 1;
  }
  return replyEmpty(m, s ? 0 : 2);
}

// The connectors of mutter's logical monitors, from GetCurrentState.
std::vector<std::string> connectors() {
  std::vector<std::string> found;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                         "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr, &reply, "") < 0) {
    return found;
  }
  std::uint32_t serial = 0;
  int r = sd_bus_message_read(reply, "u", &serial);
  if (r >= 0) r = sd_bus_message_skip(reply, "a((ssss)a(siiddada{sv})a{sv})");
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(iiduba(ssss)a{sv})");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'r', "iiduba(ssss)a{sv}")) > 0) {
    std::int32_t x = 0, y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    int primary = 0;
    r = sd_bus_message_read(reply, "iidub", &x, &y, &scale, &transform, &primary);
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(ssss)");
    const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serialText = nullptr;
    if (r >= 0 && sd_bus_message_read(reply, "(ssss)", &connector, &vendor, &product, &serialText) > 0 && connector) {
      found.push_back(connector);
    }
    while (r >= 0 && sd_bus_message_skip(reply, "(ssss)") > 0) {
    }
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    if (r >= 0) r = sd_bus_message_skip(reply, "a{sv}");
    if (r >= 0) r = sd_bus_message_exit_container(reply);
  }
  sd_bus_message_unref(reply);
  return found;
}

void answerStart(Session& s) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(s.pendingStart, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "u", 0u);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "devices", "u", 3u);
  if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "persist_mode", "u", 2u);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(reply, "s", "restore_data");
  if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "(suv)");
  if (r >= 0) r = sd_bus_message_append(reply, "(suv)", "corvanetest", 1u, "s", "all monitors");
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(reply, "s", "streams");
  if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "a(ua{sv})");
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ua{sv})");
  for (const Stream& stream : s.streams) {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    sd_bus_message* params = nullptr;
    if (sd_bus_get_property(bus, kMutterSc, stream.path.c_str(), "org.gnome.Mutter.ScreenCast.Stream", "Parameters",
                            nullptr, &params, "a{sv}") >= 0) {
      sd_bus_message_enter_container(params, 'a', "{sv}");
      while (sd_bus_message_enter_container(params, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(params, "s", &key);
        if (key && std::strcmp(key, "position") == 0) {
          sd_bus_message_read(params, "v", "(ii)", &x, &y);
        } else if (key && std::strcmp(key, "size") == 0) {
          sd_bus_message_read(params, "v", "(ii)", &w, &h);
        } else {
          sd_bus_message_skip(params, "v");
        }
        sd_bus_message_exit_container(params);
      }
      sd_bus_message_unref(params);
    }
    if (r >= 0) r = sd_bus_message_append(reply, "(ua{sv})", stream.node, 3, "position", "(ii)", x, y, "size", "(ii)", w,
                                          h, "source_type", "u", 1u);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) sd_bus_send(bus, reply, nullptr);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(s.pendingStart);
  s.pendingStart = nullptr;
  note("Started " + std::to_string(s.streams.size()));
}

int streamAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<Session*>(userdata);
  std::uint32_t node = 0;
  if (sd_bus_message_read(m, "u", &node) < 0) return 0;
  const char* path = sd_bus_message_get_path(m);
  bool all = true;
  for (Stream& stream : s->streams) {
    if (path && stream.path == path) stream.node = node, stream.added = true;
    all = all && stream.added;
  }
  if (all && s->pendingStart) answerStart(*s);
  return 0;
}

int fail(sd_bus_message* m, Session* s, const char* why) {
  note(std::string("failed: ") + why);
  if (s) {
    sd_bus_message_unref(s->pendingStart);
    s->pendingStart = nullptr;
  }
  return replyEmpty(m, 2);
}

int start(sd_bus_message* m, void*, sd_bus_error*) {
  const char *handle = nullptr, *sessionHandle = nullptr, *app = nullptr, *parent = nullptr;
  if (sd_bus_message_read(m, "ooss", &handle, &sessionHandle, &app, &parent) < 0) return -EINVAL;
  Session* s = sessionOf(sessionHandle);
  bool restored = false;
  optionsHave(m, "restore_data", restored);
  const bool asks = !(restored || (s && s->restored));
  note(std::string("Start mode=") + mode + " restore_data=" + (restored ? "yes" : "no") + " via=" + half(m) +
       " dialog=" + (asks ? "yes" : "no"));
  if (!s) return replyEmpty(m, 2);
  if (mode == "deny") return replyEmpty(m, 1);
  if (mode == "silent") {
    // Like a dialog nobody answers: the call stays open.
    s->pendingStart = sd_bus_message_ref(m);
    return 1;
  }
  sd_bus_message* reply = nullptr;
  const char* path = nullptr;
  if (sd_bus_call_method(bus, kMutterRd, "/org/gnome/Mutter/RemoteDesktop", kMutterRd, "CreateSession", nullptr,
                         &reply, "") < 0 ||
      sd_bus_message_read(reply, "o", &path) < 0) {
    sd_bus_message_unref(reply);
    return fail(m, s, "remote desktop session");
  }
  s->mutterRd = path;
  sd_bus_message_unref(reply);
  char* id = nullptr;
  if (sd_bus_get_property_string(bus, kMutterRd, s->mutterRd.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                                 "SessionId", nullptr, &id) < 0) {
    return fail(m, s, "session id");
  }
  const std::string sessionId = id;
  std::free(id);
  reply = nullptr;
  if (sd_bus_call_method(bus, kMutterSc, "/org/gnome/Mutter/ScreenCast", kMutterSc, "CreateSession", nullptr, &reply,
                         "a{sv}", 1, "remote-desktop-session-id", "s", sessionId.c_str()) < 0 ||
      sd_bus_message_read(reply, "o", &path) < 0) {
    sd_bus_message_unref(reply);
    return fail(m, s, "screen cast session");
  }
  const std::string cast = path;
  sd_bus_message_unref(reply);
  // mutter's cursor modes: 0 hidden, 1 embedded, 2 metadata.
  const std::uint32_t cursor = s->cursorMode == 4 ? 2 : s->cursorMode == 1 ? 0 : 1;
  for (const std::string& connector : connectors()) {
    reply = nullptr;
    if (sd_bus_call_method(bus, kMutterSc, cast.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                           nullptr, &reply, "sa{sv}", connector.c_str(), 1, "cursor-mode", "u", cursor) < 0 ||
        sd_bus_message_read(reply, "o", &path) < 0) {
      sd_bus_message_unref(reply);
      return fail(m, s, "record monitor");
    }
    Stream stream;
    stream.path = path;
    sd_bus_message_unref(reply);
    sd_bus_slot* watch = nullptr;
    const std::string rule =
        "type='signal',sender='org.gnome.Mutter.ScreenCast',interface='org.gnome.Mutter.ScreenCast.Stream',"
        "member='PipeWireStreamAdded',path='" + stream.path + "'";
    sd_bus_add_match(bus, &watch, rule.c_str(), streamAdded, s);
    s->watches.push_back(watch);
    s->streams.push_back(stream);
  }
  if (s->streams.empty()) return fail(m, s, "no monitors");
  s->pendingStart = sd_bus_message_ref(m);
  if (sd_bus_call_method(bus, kMutterRd, s->mutterRd.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start",
                         nullptr, nullptr, "") < 0) {
    return fail(m, s, "start");
  }
  return 1;
}

std::string streamPath(Session& s, std::uint32_t node) {
  for (const Stream& stream : s.streams) {
    if (stream.node == node) return stream.path;
  }
  return {};
}

// The input calls: (o session, a{sv} options, ...) forwarded to mutter.
int forward(sd_bus_message* m, const char* method) {
  const char* sessionHandle = nullptr;
  if (sd_bus_message_read(m, "o", &sessionHandle) < 0) return -EINVAL;
  bool unused = false;
  optionsHave(m, "", unused);
  Session* s = sessionOf(sessionHandle);
  if (!s || s->mutterRd.empty()) return sd_bus_reply_method_return(m, "");
  const char* rd = s->mutterRd.c_str();
  const char* iface = "org.gnome.Mutter.RemoteDesktop.Session";
  if (std::strcmp(method, "NotifyPointerMotionAbsolute") == 0) {
    std::uint32_t node = 0;
    double x = 0, y = 0;
    sd_bus_message_read(m, "udd", &node, &x, &y);
    const std::string stream = streamPath(*s, node);
    sd_bus_call_method_async(bus, nullptr, kMutterRd, rd, iface, method, nullptr, nullptr, "sdd", stream.c_str(), x, y);
  } else if (std::strcmp(method, "NotifyPointerButton") == 0) {
    std::int32_t button = 0;
    std::uint32_t state = 0;
    sd_bus_message_read(m, "iu", &button, &state);
    sd_bus_call_method_async(bus, nullptr, kMutterRd, rd, iface, method, nullptr, nullptr, "ib", button, state != 0);
  } else if (std::strcmp(method, "NotifyKeyboardKeycode") == 0) {
    std::int32_t key = 0;
    std::uint32_t state = 0;
    sd_bus_message_read(m, "iu", &key, &state);
    sd_bus_call_method_async(bus, nullptr, kMutterRd, rd, iface, method, nullptr, nullptr, "ub",
                             static_cast<std::uint32_t>(key), state != 0);
  } else if (std::strcmp(method, "NotifyPointerAxisDiscrete") == 0) {
    std::uint32_t axis = 0;
    std::int32_t steps = 0;
    sd_bus_message_read(m, "ui", &axis, &steps);
    sd_bus_call_method_async(bus, nullptr, kMutterRd, rd, iface, method, nullptr, nullptr, "ui", axis, steps);
  }
  return sd_bus_reply_method_return(m, "");
}

int motion(sd_bus_message* m, void*, sd_bus_error*) { return forward(m, "NotifyPointerMotionAbsolute"); }
int button(sd_bus_message* m, void*, sd_bus_error*) { return forward(m, "NotifyPointerButton"); }
int key(sd_bus_message* m, void*, sd_bus_error*) { return forward(m, "NotifyKeyboardKeycode"); }
int axis(sd_bus_message* m, void*, sd_bus_error*) { return forward(m, "NotifyPointerAxisDiscrete"); }

int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void*, sd_bus_error*) {
  std::uint32_t value = 0;
  if (std::strcmp(name, "AvailableDeviceTypes") == 0) value = 3;
  if (std::strcmp(name, "AvailableSourceTypes") == 0) value = 1;
  if (std::strcmp(name, "AvailableCursorModes") == 0) value = 2 | 4;
  if (std::strcmp(name, "version") == 0) value = 2;
  return sd_bus_message_append(reply, "u", value);
}

const sd_bus_vtable kRemoteDesktop[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", createSession, 0),
    SD_BUS_METHOD("SelectDevices", "oosa{sv}", "ua{sv}", selectDevices, 0),
    SD_BUS_METHOD("Start", "oossa{sv}", "ua{sv}", start, 0),
    SD_BUS_METHOD("NotifyPointerMotion", "oa{sv}dd", "", motion, 0),
    SD_BUS_METHOD("NotifyPointerMotionAbsolute", "oa{sv}udd", "", motion, 0),
    SD_BUS_METHOD("NotifyPointerButton", "oa{sv}iu", "", button, 0),
    SD_BUS_METHOD("NotifyPointerAxis", "oa{sv}dd", "", axis, 0),
    SD_BUS_METHOD("NotifyPointerAxisDiscrete", "oa{sv}ui", "", axis, 0),
    SD_BUS_METHOD("NotifyKeyboardKeycode", "oa{sv}iu", "", key, 0),
    SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", key, 0),
    SD_BUS_PROPERTY("AvailableDeviceTypes", "u", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kScreenCast[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", createSession, 0),
    SD_BUS_METHOD("SelectSources", "oosa{sv}", "ua{sv}", selectSources, 0),
    SD_BUS_METHOD("Start", "oossa{sv}", "ua{sv}", start, 0),
    SD_BUS_PROPERTY("AvailableSourceTypes", "u", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AvailableCursorModes", "u", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() {
  const char* given = std::getenv("CORVANE_TEST_PORTAL_MODE");
  mode = given && *given ? given : "approve";
  if (const char* log = std::getenv("CORVANE_TEST_PORTAL_LOG"); log && *log) logFile = std::fopen(log, "a");
  if (sd_bus_open_user(&bus) < 0) return 1;
  sd_bus_add_object_vtable(bus, nullptr, kPath, "org.freedesktop.impl.portal.RemoteDesktop", kRemoteDesktop, nullptr);
  sd_bus_add_object_vtable(bus, nullptr, kPath, "org.freedesktop.impl.portal.ScreenCast", kScreenCast, nullptr);
  if (sd_bus_request_name(bus, kName, 0) < 0) return 1;
  while (true) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sessions.clear();
  sd_bus_flush_close_unref(bus);
  return 0;
}
