#include "platform/x11/tap_x11.hpp"

#include "platform/x11/event_pump_x11.hpp"
#include "platform/x11/keycodes_x11.hpp"

#include <xcb/xcbext.h>
#include <xcb/xinput.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <utility>

#include <array>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <string_view>
#include <vector>

namespace corvane::platform::x11 {

namespace {

using namespace std::chrono_literals;

// A tap's round trips hold the main loop; a server slower than this is
// taken for gone, and the tap for disabled.
constexpr std::chrono::milliseconds kRoundTrip{1000};
// How often, while swallowing, the tap looks whether another client has
// taken a master keyboard, and how long an answer may take.
constexpr std::chrono::milliseconds kProbeEvery{100};
// How long an Escape press the raw events told of waits for the grab to bring
// it before the raw event stands in for it.
constexpr std::chrono::milliseconds kRawEscapeWait{150};
constexpr std::chrono::milliseconds kProbeAnswer{2000};

// A main loop that has not come round for this long cannot answer the
// tap: the guard lets go in its place, as the system switches off a tap that
// keeps events waiting.
constexpr std::chrono::milliseconds kStall{1000};
constexpr std::chrono::milliseconds kBeatEvery{100};

constexpr std::uint16_t kUnknownKey = 0xFFFF;
constexpr std::uint16_t kEscapeVirtualKey = 53;

// XIGrabDevice answers.
constexpr std::uint8_t kGrabSuccess = 0;
constexpr std::uint8_t kAlreadyGrabbed = 1;

constexpr std::uint32_t kSlaveGrabMask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE |
                                         XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS |
                                         XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE | XCB_INPUT_XI_EVENT_MASK_MOTION;

struct Device {
  std::uint16_t type = 0;
  bool enabled = false;
  bool xtest = false;
  bool master() const {
    return type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD || type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER;
  }
  // A device of the person at the machine: what blocking takes away.
  bool local() const { return !master() && !xtest && enabled; }
};

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The system's tap timeout, for X: a grab has no timeout of its own, so a
// main loop that hangs with Escape held back would freeze the keyboard, and
// one that hangs while blocking would keep the person out until the process
// dies. A thread of its own watches the loop's beat and, when it stops,
// replays whatever Escape is held, lets go of every grabbed device and drops
// the Escape grab itself, through the tap's connection (xcb may be written
// from any thread): an Escape grab left in place would freeze the keyboard
// again at the next press, the one a person tries first on a machine that
// seems stuck. The tap then reports itself switched off once the loop runs
// again.
class StallGuard {
 public:
  StallGuard(xcb_connection_t* conn, xcb_window_t root, xcb_keycode_t escape)
      : conn_(conn), root_(root), escape_(escape), lastBeat_(nowNanos()) {
    thread_ = std::thread([this] { watch(); });
  }
  ~StallGuard() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  void beat() { lastBeat_.store(nowNanos()); }
  bool fired() const { return fired_.load(); }
  void share(std::vector<std::uint16_t> masters, std::vector<std::uint16_t> grabbed) {
    std::lock_guard lock(mutex_);
    masters_ = std::move(masters);
    grabbed_ = std::move(grabbed);
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, kBeatEvery);
      if (stop_) continue;
      if (fired_.load()) {
        // A press that came between the replay and the end of the grab
        // froze the keyboard once more: answered here until the tap goes
        // (an answer the server does not need changes nothing).
        replayHeldEscape();
        xcb_flush(conn_);
        continue;
      }
      if (nowNanos() - lastBeat_.load() < std::chrono::nanoseconds(kStall).count()) continue;
      replayHeldEscape();
      const std::uint32_t anyModifier = XCB_INPUT_MODIFIER_MASK_ANY;
      for (std::uint16_t master : masters_) {
        xcb_input_xi_passive_ungrab_device(conn_, root_, escape_, master, 1, XCB_INPUT_GRAB_TYPE_KEYCODE,
                                           &anyModifier);
      }
      for (std::uint16_t device : grabbed_) xcb_input_xi_ungrab_device(conn_, XCB_CURRENT_TIME, device);
      xcb_flush(conn_);
      fired_.store(true);
    }
  }

  void replayHeldEscape() {
    for (std::uint16_t master : masters_) {
      xcb_input_xi_allow_events(conn_, XCB_CURRENT_TIME, master, XCB_INPUT_EVENT_MODE_REPLAY_DEVICE, 0, root_);
    }
  }

  xcb_connection_t* const conn_;
  const xcb_window_t root_;
  const xcb_keycode_t escape_;
  std::atomic<std::int64_t> lastBeat_;
  std::atomic<bool> fired_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<std::uint16_t> masters_;
  std::vector<std::uint16_t> grabbed_;
  std::thread thread_;
};

class LocalInputTap final : public EventTap {
 public:
  LocalInputTap(asio::io_context& main, TapCallback callback, PostedTag tag)
      : main_(main),
        callback_(std::move(callback)),
        tag_(std::move(tag)),
        probeTimer_(main),
        beatTimer_(main),
        rawEscapeTimer_(main) {}

  ~LocalInputTap() override { shutDown(); }

  bool start() {
    pump_ = std::make_unique<EventPump>(
        main_, [this](const xcb_generic_event_t& e) { onEvent(e); },
        [this, alive = std::weak_ptr<bool>(alive_)] {
          if (alive.lock()) disableBySystem(EventType::TapDisabledByTimeout);
        });
    Connection& conn = pump_->conn();
    if (!conn.ok() || !conn.hasExtension(&xcb_input_id)) return false;
    xiOpcode_ = xcb_get_extension_data(conn.get(), &xcb_input_id)->major_opcode;
    auto version =
        conn.reply<xcb_input_xi_query_version_reply_t>(xcb_input_xi_query_version(conn.get(), 2, 2), kRoundTrip);
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 2)) {
      return false;
    }
    escapeKeycode_ = xKeycodeForVirtualKey(kEscapeVirtualKey).value_or(9);

    // A window never mapped: a grab asked for on it is refused as not
    // viewable, unless another client holds the device, which is refused
    // first. That tells whether someone else has the keyboard without taking
    // it even for a moment.
    probeWindow_ = xcb_generate_id(conn.get());
    xcb_create_window(conn.get(), 0, probeWindow_, conn.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);

    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL, 1},
                XCB_INPUT_XI_EVENT_MASK_HIERARCHY | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS |
                    XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    if (!conn.check(xcb_input_xi_select_events_checked(conn.get(), conn.root(), 1, &selection.head), kRoundTrip)) {
      return false;
    }
    const std::string_view name = "XTEST Device";
    auto atom = conn.reply<xcb_intern_atom_reply_t>(
        xcb_intern_atom(conn.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()), kRoundTrip);
    if (!atom) return false;
    xtestProperty_ = atom->atom;
    if (!readModifierMap() || !readDevices()) return false;

    if (!grabEscapeOnNewMasters()) return false;
    guard_ = std::make_unique<StallGuard>(conn.get(), conn.root(), escapeKeycode_);
    shareDevices();
    scheduleBeat();
    processQueuedSoon();
    return conn.ok();
  }

  std::shared_ptr<bool> onLoopFlag() { return onLoop_; }

  // ---- EventTap ----

  void enable(bool enabled) override {
    if (dead_) return;
    enabled_ = enabled;
    if (!enabled) {
      releaseGrabs();
      stopProbe();
    } else if (swallow_ && !applyGrabs()) {
      postDisable(EventType::TapDisabledByUserInput);
    }
  }

  void invalidate() override {
    if (dead_) return;
    dead_ = true;
    swallow_ = false;
    releaseGrabs();
    stopProbe();
    beatTimer_.cancel();
    rawEscapeTimer_.cancel();
    rawEscape_.reset();
    guard_.reset();
    // Never destroy the callback or the connection under a handler of ours
    // that is still running.
    auto callback = std::move(callback_);
    callback_ = nullptr;
    auto pump = std::move(pump_);
    if (pump && pump->conn().ok()) xcb_flush(pump->conn().get());
    if (depth_ > 0) {
      asio::post(main_, [callback = std::move(callback), pump = std::shared_ptr<EventPump>(std::move(pump))] {});
    }
  }

  bool setSwallowLocalInput(bool swallow) override {
    if (!swallow) {
      swallow_ = false;
      releaseGrabs();
      stopProbe();
      return true;
    }
    if (dead_ || disabled_ || !pump_ || !pump_->conn().ok() || (guard_ && guard_->fired())) return false;
    swallow_ = true;
    if (!enabled_) return true;  // taken when the tap is switched on
    if (!applyGrabs()) {
      swallow_ = false;
      releaseGrabs();
      return false;
    }
    return true;
  }

 private:
  bool live() const { return enabled_ && *onLoop_ && !dead_ && !disabled_ && callback_ != nullptr; }
  bool wantGrabs() const { return swallow_ && enabled_ && !dead_ && !disabled_; }

  TapVerdict deliver(EventType type, const InputEvent& event) {
    if (!live()) return TapVerdict::Pass;
    ++depth_;
    auto callback = callback_;  // the callback may switch swallowing off
    const TapVerdict verdict = callback(type, event);
    --depth_;
    return verdict;
  }

  // ---- events ----

  void onEvent(const xcb_generic_event_t& e) {
    if (dead_) return;  // a pump kept only until its handler has returned
    if (guard_) guard_->beat();
    ++depth_;
    handle(e);
    --depth_;
  }

  void handle(const xcb_generic_event_t& e) {
    const std::uint8_t type = e.response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
      readModifierMap();
      return;
    }
    if (type != XCB_GE_GENERIC) return;  // errors of unchecked requests change nothing here
    const auto& ge = reinterpret_cast<const xcb_ge_generic_event_t&>(e);
    if (ge.extension != xiOpcode_) return;
    switch (ge.event_type) {
      case XCB_INPUT_HIERARCHY: onHierarchy(); break;
      case XCB_INPUT_RAW_KEY_PRESS:
      case XCB_INPUT_RAW_KEY_RELEASE: {
        const auto& raw = reinterpret_cast<const xcb_input_raw_key_press_event_t&>(e);
        // Each key once, from the slave that made it (masters repeat it).
        if (raw.deviceid != raw.sourceid) break;
        const bool press = ge.event_type == XCB_INPUT_RAW_KEY_PRESS;
        track(raw.sourceid, raw.detail, press);
        if (press && raw.detail == escapeKeycode_ && (raw.flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT) == 0) {
          onRawEscape(raw.sourceid, raw.detail);
        }
        break;
      }
      case XCB_INPUT_KEY_PRESS:
      case XCB_INPUT_KEY_RELEASE:
      case XCB_INPUT_BUTTON_PRESS:
      case XCB_INPUT_BUTTON_RELEASE:
      case XCB_INPUT_MOTION:
        onDeviceEvent(ge.event_type, reinterpret_cast<const xcb_input_button_press_event_t&>(e));
        break;
      default: break;
    }
  }

  // Raw events reach us whoever holds the keyboard. An Escape press that the
  // grab does not bring within a moment was taken by another client's grab
  // (a virtual machine's viewer, a game, a screen locker), which our passive
  // grab cannot break: the raw event then stands in for it, so the hot-key
  // still ends the advanced modes. Nothing can be held back from that
  // client, so the callback's verdict changes nothing there.
  void onRawEscape(std::uint16_t source, std::uint32_t keycode) {
    if (grabEscapeUnmatched_) {
      // The grab brought this press before its raw event came.
      grabEscapeUnmatched_ = false;
      return;
    }
    XiInput in;
    in.xiType = XCB_INPUT_KEY_PRESS;
    in.detail = keycode;
    in.flags = flagsForModifierMask(heldModifiers());
    const auto device = devices_.find(source);
    in.userData = device != devices_.end() && device->second.xtest ? tag_->load() : 0;
    auto event = translateXiInput(in);
    if (!event) return;
    rawEscape_ = *event;
    rawEscapeVerdict_.reset();
    rawEscapeTimer_.expires_after(kRawEscapeWait);
    rawEscapeTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& error) {
      if (error || !alive.lock() || dead_ || !rawEscape_) return;
      const InputEvent waited = *rawEscape_;
      rawEscape_.reset();
      rawEscapeVerdict_ = deliver(waited.type, waited);
    });
  }

  // The grab brought an Escape press: the one the raw events told of, if
  // any. Gives the verdict already given for it when the raw event had to
  // stand in (the grab came late), so that it is not told twice.
  std::optional<TapVerdict> grabbedEscape() {
    if (rawEscape_) {
      rawEscape_.reset();
      rawEscapeTimer_.cancel();
      return std::nullopt;
    }
    if (rawEscapeVerdict_) return std::exchange(rawEscapeVerdict_, std::nullopt);
    grabEscapeUnmatched_ = true;
    return std::nullopt;
  }

  void onDeviceEvent(std::uint16_t xiType, const xcb_input_button_press_event_t& ev) {
    const bool key = xiType == XCB_INPUT_KEY_PRESS || xiType == XCB_INPUT_KEY_RELEASE;
    if (key) track(ev.sourceid, ev.detail, xiType == XCB_INPUT_KEY_PRESS);
    const bool repeat = (ev.flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT) != 0;
    // Asked only where the event is then told or answered: a press that
    // comes on a path that drops it (a device let go meanwhile) leaves the
    // raw event to stand in for it.
    const bool escapePress = xiType == XCB_INPUT_KEY_PRESS && ev.detail == escapeKeycode_ && !repeat;
    const auto device = devices_.find(ev.deviceid);
    const bool fromMaster = device != devices_.end() && device->second.master();
    if (!fromMaster) {
      // One of our grabbed devices: the event is already kept from the
      // applications; the callback hears of it (the hot-key among them).
      if (grabbed_.contains(ev.deviceid)) {
        const std::optional<TapVerdict> told = escapePress ? grabbedEscape() : std::nullopt;
        if (!told) {
          if (auto event = translate(xiType, ev)) deliver(event->type, *event);
        }
      }
      return;
    }
    // Master events reach us only through the Escape grab.
    if (!key || ev.detail != escapeKeycode_) return;
    if (xiType == XCB_INPUT_KEY_RELEASE) {
      holding_.erase(ev.deviceid);
      return;
    }
    // A swallowed Escape still held down repeats into our grab; anything
    // else is a fresh press, and the keyboard waits for our answer. Every
    // press is answered, whatever we think the grab's state is: an answer the
    // server does not need changes nothing, a missing one freezes the
    // keyboard.
    const std::optional<TapVerdict> told = escapePress ? grabbedEscape() : std::nullopt;
    bool swallow = true;
    if (told) {
      swallow = *told == TapVerdict::Swallow;
    } else if (!repeat || !holding_.contains(ev.deviceid)) {
      auto event = translate(xiType, ev);
      swallow = event && deliver(event->type, *event) == TapVerdict::Swallow;
    }
    if (!pump_) return;
    // Swallowed: let the keyboard go on without the key-down (the grab then
    // holds until Escape comes up, so its key-up goes nowhere either).
    // Otherwise the server delivers it as if nothing had held it.
    xcb_input_xi_allow_events(pump_->conn().get(), XCB_CURRENT_TIME, ev.deviceid,
                              swallow ? XCB_INPUT_EVENT_MODE_ASYNC_DEVICE : XCB_INPUT_EVENT_MODE_REPLAY_DEVICE, 0,
                              pump_->conn().root());
    xcb_flush(pump_->conn().get());
    if (swallow) {
      holding_.insert(ev.deviceid);
    } else {
      holding_.erase(ev.deviceid);
    }
  }

  std::optional<InputEvent> translate(std::uint16_t xiType, const xcb_input_button_press_event_t& ev) {
    XiInput in;
    in.xiType = xiType;
    in.detail = ev.detail;
    in.rootX = ev.root_x / 65536.0;
    in.rootY = ev.root_y / 65536.0;
    if (ev.buttons_len > 0) {
      in.xButtonsHeld = *xcb_input_button_press_button_mask(&ev);
    }
    // The event's own state, and what is held on every other keyboard: a
    // grabbed keyboard reports only its own keys, and the person may hold
    // Control on one keyboard and press Shift + Escape on another.
    in.flags = flagsForModifierMask(ev.mods.effective | heldModifiers());
    in.modifierKey = ev.detail < modifierOf_.size() && modifierOf_[ev.detail] != 0;
    const auto device = devices_.find(ev.sourceid);
    in.userData = device != devices_.end() && device->second.xtest ? tag_->load() : 0;
    return translateXiInput(in);
  }

  void track(std::uint16_t device, std::uint32_t keycode, bool down) {
    if (keycode > 255) return;
    held_[device].set(keycode, down);
  }

  std::uint32_t heldModifiers() const {
    std::uint32_t mask = 0;
    for (const auto& [device, keys] : held_) {
      if (keys.none()) continue;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys.test(k)) mask |= modifierOf_[k];
      }
    }
    return mask;
  }

  void onHierarchy() {
    if (!readDevices()) {
      postDisable(EventType::TapDisabledByTimeout);
      return;
    }
    for (auto it = held_.begin(); it != held_.end();) {
      it = devices_.contains(it->first) ? std::next(it) : held_.erase(it);
    }
    for (auto it = grabbed_.begin(); it != grabbed_.end();) {
      it = devices_.contains(*it) ? std::next(it) : grabbed_.erase(it);
    }
    for (auto it = escapeGrabbed_.begin(); it != escapeGrabbed_.end();) {
      it = devices_.contains(*it) ? std::next(it) : escapeGrabbed_.erase(it);
    }
    // A new master keyboard has its own Escape to watch.
    if (!grabEscapeOnNewMasters()) {
      disableBySystem(EventType::TapDisabledByUserInput);
      return;
    }
    // A keyboard or mouse plugged in while blocking is taken at once.
    if (wantGrabs() && !applyGrabs()) disableBySystem(EventType::TapDisabledByUserInput);
  }

  // ---- server state ----

  bool readModifierMap() {
    Connection& conn = pump_->conn();
    auto map = conn.reply<xcb_get_modifier_mapping_reply_t>(xcb_get_modifier_mapping(conn.get()), kRoundTrip);
    processQueuedSoon();
    if (!map) return false;
    modifierOf_.fill(0);
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    const int perModifier = map->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int i = 0; i < perModifier; ++i) {
        const xcb_keycode_t code = codes[modifier * perModifier + i];
        if (code != 0) modifierOf_[code] |= 1u << modifier;
      }
    }
    return true;
  }

  bool readDevices() {
    Connection& conn = pump_->conn();
    auto reply = conn.reply<xcb_input_xi_query_device_reply_t>(
        xcb_input_xi_query_device(conn.get(), XCB_INPUT_DEVICE_ALL), kRoundTrip);
    if (!reply) {
      processQueuedSoon();
      return false;
    }
    std::map<std::uint16_t, Device> found;
    std::vector<std::pair<std::uint16_t, xcb_input_xi_get_property_cookie_t>> asks;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
      Device device;
      device.type = it.data->type;
      device.enabled = it.data->enabled != 0;
      const std::uint16_t id = it.data->deviceid;
      if (auto known = devices_.find(id); known != devices_.end() && known->second.type == device.type) {
        device.xtest = known->second.xtest;
      } else if (!device.master()) {
        // The server marks its XTEST devices with this property; a name can
        // be anything a USB device says it is.
        asks.emplace_back(id, xcb_input_xi_get_property(conn.get(), id, 0, xtestProperty_, XCB_ATOM_ANY, 0, 1));
      }
      found.emplace(id, device);
    }
    for (auto& [id, cookie] : asks) {
      auto property = conn.reply<xcb_input_xi_get_property_reply_t>(cookie, kRoundTrip);
      if (!property) {
        processQueuedSoon();
        return false;
      }
      if (property->num_items > 0 && property->format == 8) {
        found[id].xtest = *static_cast<const std::uint8_t*>(xcb_input_xi_get_property_items(property.get())) != 0;
      }
    }
    devices_ = std::move(found);
    processQueuedSoon();
    return true;
  }

  // ---- grabs ----

  // The Escape grab, on each master keyboard by its own number: a grab for
  // all masters at once is not replayed to the focus by the server.
  bool grabEscapeOnNewMasters() {
    Connection& conn = pump_->conn();
    const std::uint32_t keyMask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
    const std::uint32_t anyModifier = XCB_INPUT_MODIFIER_MASK_ANY;
    for (std::uint16_t master : masterKeyboards()) {
      if (escapeGrabbed_.contains(master)) continue;
      auto grab = conn.reply<xcb_input_xi_passive_grab_device_reply_t>(
          xcb_input_xi_passive_grab_device(conn.get(), XCB_CURRENT_TIME, conn.root(), XCB_CURSOR_NONE,
                                           escapeKeycode_, master, 1, 1, XCB_INPUT_GRAB_TYPE_KEYCODE,
                                           XCB_INPUT_GRAB_MODE_22_SYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 0, &keyMask,
                                           &anyModifier),
          kRoundTrip);
      // The reply lists the modifier combinations that could not be
      // grabbed: another client's grab of Escape would hide the hot-key.
      if (!grab || grab->num_modifiers != 0) {
        processQueuedSoon();
        return false;
      }
      escapeGrabbed_.insert(master);
    }
    shareDevices();
    processQueuedSoon();
    return true;
  }

  // Takes every local device not yet taken. False when the server refused
  // one or did not answer; what was taken stays listed for releaseGrabs().
  bool applyGrabs() {
    if (!pump_ || (guard_ && guard_->fired())) return false;
    Connection& conn = pump_->conn();
    // Someone else has a keyboard: blocking under them would not be ours.
    if (anotherClientHoldsAKeyboard()) return false;
    std::vector<std::pair<std::uint16_t, xcb_input_xi_grab_device_cookie_t>> asks;
    for (const auto& [id, device] : devices_) {
      if (!device.local() || grabbed_.contains(id)) continue;
      asks.emplace_back(id, xcb_input_xi_grab_device(conn.get(), conn.root(), XCB_CURRENT_TIME, XCB_CURSOR_NONE, id,
                                                     XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1,
                                                     &kSlaveGrabMask));
    }
    bool all = true;
    for (auto& [id, cookie] : asks) {
      auto reply = conn.reply<xcb_input_xi_grab_device_reply_t>(cookie, kRoundTrip);
      if (reply && reply->status == kGrabSuccess) {
        grabbed_.insert(id);
      } else {
        all = false;
      }
    }
    shareDevices();
    processQueuedSoon();
    if (all) armProbe();
    return all && conn.ok();
  }

  void releaseGrabs() {
    if (grabbed_.empty() || !pump_) {
      grabbed_.clear();
      return;
    }
    Connection& conn = pump_->conn();
    for (std::uint16_t id : grabbed_) xcb_input_xi_ungrab_device(conn.get(), XCB_CURRENT_TIME, id);
    grabbed_.clear();
    shareDevices();
    // Waited for, so that whatever the person does next, in any client's
    // order, finds the devices free: "at once" is when this returns.
    if (conn.ok()) {
      conn.reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(conn.get()), kRoundTrip);
      processQueuedSoon();
    }
  }

  std::vector<std::uint16_t> masterKeyboards() const {
    std::vector<std::uint16_t> ids;
    for (const auto& [id, device] : devices_) {
      if (device.type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) ids.push_back(id);
    }
    return ids;
  }

  xcb_input_xi_grab_device_cookie_t sendProbe(std::uint16_t master) {
    Connection& conn = pump_->conn();
    const std::uint32_t nothing = 0;
    return xcb_input_xi_grab_device(conn.get(), probeWindow_, XCB_CURRENT_TIME, XCB_CURSOR_NONE, master,
                                    XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1, &nothing);
  }

  // Acts on one probe answer: true when another client holds the keyboard.
  bool foreignGrab(std::uint16_t master, const xcb_input_xi_grab_device_reply_t& reply) {
    if (reply.status == kGrabSuccess) {
      // Cannot happen on a window that is not viewable; never keep it.
      xcb_input_xi_ungrab_device(pump_->conn().get(), XCB_CURRENT_TIME, master);
      xcb_flush(pump_->conn().get());
    }
    return reply.status == kAlreadyGrabbed;
  }

  bool anotherClientHoldsAKeyboard() {
    std::vector<std::pair<std::uint16_t, xcb_input_xi_grab_device_cookie_t>> asks;
    for (std::uint16_t master : masterKeyboards()) asks.emplace_back(master, sendProbe(master));
    bool held = false;
    for (auto& [master, cookie] : asks) {
      auto reply = pump_->conn().reply<xcb_input_xi_grab_device_reply_t>(cookie, kRoundTrip);
      if (!reply || foreignGrab(master, *reply)) held = true;
    }
    return held;
  }

  // While swallowing, a look every kProbeEvery whether another client took
  // a keyboard (a core or XInput grab of a master): then blocking is no
  // longer the tap's to keep, and it hands the machine back. Answers are
  // collected on the next tick, so the main loop never waits for them.
  void armProbe() {
    if (probing_) return;
    probing_ = true;
    probes_.clear();
    scheduleProbe();
  }

  void stopProbe() {
    probing_ = false;
    ++probeGeneration_;
    probeTimer_.cancel();
  }

  void scheduleProbe() {
    probeTimer_.expires_after(kProbeEvery);
    probeTimer_.async_wait(
        [this, generation = probeGeneration_, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& error) {
          if (!alive.lock() || generation != probeGeneration_) return;
          if (error || !wantGrabs() || !pump_) {
            probing_ = false;
            return;
          }
          probeTick();
        });
  }

  void probeTick() {
    Connection& conn = pump_->conn();
    bool pending = false, foreign = false;
    for (auto& probe : probes_) {
      if (probe.done) continue;
      void* raw = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(conn.get(), probe.cookie.sequence, &raw, &error) != 0) {
        probe.done = true;
        Reply<xcb_input_xi_grab_device_reply_t> reply(static_cast<xcb_input_xi_grab_device_reply_t*>(raw));
        std::free(error);
        if (reply && foreignGrab(probe.master, *reply)) foreign = true;
      } else {
        pending = true;
      }
    }
    processQueuedSoon();
    if (foreign) {
      disableBySystem(EventType::TapDisabledByUserInput);
      return;
    }
    if (pending) {
      if (!conn.ok() || std::chrono::steady_clock::now() - probesSent_ > kProbeAnswer) {
        disableBySystem(EventType::TapDisabledByTimeout);
        return;
      }
    } else {
      probes_.clear();
      for (std::uint16_t master : masterKeyboards()) probes_.push_back({master, sendProbe(master), false});
      xcb_flush(conn.get());
      probesSent_ = std::chrono::steady_clock::now();
    }
    scheduleProbe();
  }

  // ---- the stall guard ----

  void shareDevices() {
    if (!guard_) return;
    guard_->share({escapeGrabbed_.begin(), escapeGrabbed_.end()}, {grabbed_.begin(), grabbed_.end()});
  }

  void scheduleBeat() {
    beatTimer_.expires_after(kBeatEvery);
    beatTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& error) {
      if (error || !alive.lock() || dead_ || !guard_) return;
      if (guard_->fired()) {
        // The guard already let go while the loop stood still.
        disableBySystem(EventType::TapDisabledByTimeout);
        return;
      }
      guard_->beat();
      scheduleBeat();
    });
  }

  // ---- giving up ----

  // The tap can no longer do its job: it lets go of everything, tells the
  // callback once, and hears nothing more.
  void disableBySystem(EventType reason) {
    if (dead_ || disabled_) return;
    const bool tell = live();
    disabled_ = true;
    swallow_ = false;
    releaseGrabs();
    stopProbe();
    if (!tell) return;
    InputEvent pseudo;
    pseudo.type = reason;
    ++depth_;
    auto callback = callback_;
    callback(reason, pseudo);
    --depth_;
  }

  void postDisable(EventType reason) {
    asio::post(main_, [this, reason, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.lock()) disableBySystem(reason);
    });
  }

  // A round trip of ours may have read events off the socket, which then
  // wake no watch: hand them to the handler from a job of their own.
  void processQueuedSoon() {
    if (queuedPosted_) return;
    queuedPosted_ = true;
    asio::post(main_, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.lock()) return;
      queuedPosted_ = false;
      if (!pump_) return;
      while (xcb_generic_event_t* raw = xcb_poll_for_queued_event(pump_->conn().get())) {
        Reply<xcb_generic_event_t> event(raw);
        onEvent(*event);
        if (!pump_) return;
      }
    });
  }

  void shutDown() {
    invalidate();
    *alive_ = false;
    alive_.reset();
  }

  asio::io_context& main_;
  TapCallback callback_;
  PostedTag tag_;
  std::unique_ptr<EventPump> pump_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<bool> onLoop_ = std::make_shared<bool>(false);
  std::uint8_t xiOpcode_ = 0;
  std::uint8_t escapeKeycode_ = 9;
  xcb_window_t probeWindow_ = XCB_WINDOW_NONE;
  std::map<std::uint16_t, Device> devices_;
  std::set<std::uint16_t> grabbed_;
  std::set<std::uint16_t> escapeGrabbed_;  // master keyboards with our Escape grab
  std::set<std::uint16_t> holding_;  // masters whose Escape we swallowed and still hold
  std::map<std::uint16_t, std::bitset<256>> held_;
  std::array<std::uint32_t, 256> modifierOf_{};  // X modifier bits of each key code
  struct Probe {
    std::uint16_t master;
    xcb_input_xi_grab_device_cookie_t cookie;
    bool done;
  };
  std::vector<Probe> probes_;
  std::chrono::steady_clock::time_point probesSent_{};
  asio::steady_timer probeTimer_;
  asio::steady_timer beatTimer_;
  // An Escape press the raw events told of, until the grab brings it.
  asio::steady_timer rawEscapeTimer_;
  std::optional<InputEvent> rawEscape_;
  std::optional<TapVerdict> rawEscapeVerdict_;  // given for a raw press the grab brought late
  bool grabEscapeUnmatched_ = false;           // the grab brought a press before its raw event
  std::unique_ptr<StallGuard> guard_;
  bool probing_ = false;
  std::uint64_t probeGeneration_ = 0;
  xcb_atom_t xtestProperty_ = XCB_ATOM_NONE;
  bool queuedPosted_ = false;
  bool enabled_ = false;
  bool swallow_ = false;
  bool dead_ = false;
  bool disabled_ = false;
  int depth_ = 0;
};

class LocalInputTapSource final : public RunLoopSource {
 public:
  explicit LocalInputTapSource(std::shared_ptr<bool> onLoop) : onLoop_(std::move(onLoop)) { *onLoop_ = true; }
  ~LocalInputTapSource() override { removeFromMainLoop(); }
  void removeFromMainLoop() override { *onLoop_ = false; }

 private:
  std::shared_ptr<bool> onLoop_;
};

}  // namespace

std::uint64_t flagsForModifierMask(std::uint32_t x) {
  namespace f = event_flags;
  std::uint64_t flags = 0;
  if (x & XCB_MOD_MASK_SHIFT) flags |= f::kShift;
  if (x & XCB_MOD_MASK_CONTROL) flags |= f::kControl;
  if (x & XCB_MOD_MASK_1) flags |= f::kOption;
  if (x & XCB_MOD_MASK_4) flags |= f::kCommand;
  return flags;
}

std::optional<InputEvent> translateXiInput(const XiInput& in) {
  InputEvent e;
  e.flags = in.flags;
  e.userData = in.userData;
  e.location = {in.rootX, in.rootY};
  const bool down = in.xiType == XCB_INPUT_KEY_PRESS || in.xiType == XCB_INPUT_BUTTON_PRESS;
  switch (in.xiType) {
    case XCB_INPUT_KEY_PRESS:
    case XCB_INPUT_KEY_RELEASE:
      e.location = {};
      e.keyCode = virtualKeyForXKeycode(in.detail).value_or(kUnknownKey);
      e.type = in.modifierKey ? EventType::FlagsChanged : down ? EventType::KeyDown : EventType::KeyUp;
      return e;
    case XCB_INPUT_BUTTON_PRESS:
    case XCB_INPUT_BUTTON_RELEASE:
      if (in.detail >= 4 && in.detail <= 7) {
        // A wheel click is a press and a release: one scroll event.
        if (!down) return std::nullopt;
        e.type = EventType::ScrollWheel;
        e.units = ScrollUnits::Line;
        e.wheel = in.detail == 4 ? 1 : in.detail == 5 ? -1 : 0;
        return e;
      }
      if (in.detail == 1) {
        e.button = MouseButton::Left;
        e.type = down ? EventType::LeftMouseDown : EventType::LeftMouseUp;
      } else if (in.detail == 3) {
        e.button = MouseButton::Right;
        e.type = down ? EventType::RightMouseDown : EventType::RightMouseUp;
      } else {
        e.button = MouseButton::Center;
        e.type = down ? EventType::OtherMouseDown : EventType::OtherMouseUp;
      }
      return e;
    case XCB_INPUT_MOTION:
      if (in.xButtonsHeld & (1u << 1)) {
        e.type = EventType::LeftMouseDragged;
      } else if (in.xButtonsHeld & (1u << 3)) {
        e.type = EventType::RightMouseDragged;
        e.button = MouseButton::Right;
      } else if (in.xButtonsHeld & (1u << 2)) {
        e.type = EventType::OtherMouseDragged;
        e.button = MouseButton::Center;
      } else {
        e.type = EventType::MouseMoved;
      }
      return e;
    default: return std::nullopt;
  }
}

std::unique_ptr<EventTap> makeLocalInputTap(asio::io_context& main, TapCallback callback, PostedTag postedTag) {
  if (!callback || !postedTag) return nullptr;
  auto tap = std::make_unique<LocalInputTap>(main, std::move(callback), std::move(postedTag));
  if (!tap->start()) return nullptr;
  return tap;
}

std::unique_ptr<RunLoopSource> makeLocalInputTapSource(EventTap& tap) {
  return std::make_unique<LocalInputTapSource>(static_cast<LocalInputTap&>(tap).onLoopFlag());
}

}  // namespace corvane::platform::x11
