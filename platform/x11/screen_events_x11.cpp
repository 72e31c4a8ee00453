#include "platform/x11/screen_events_x11.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <cstdlib>

namespace corvane::platform::x11 {

ScreenEvents::ScreenEvents(Connection& conn) : conn_(conn) {
  if (!conn.ok()) return;
  damage_ = conn.hasExtension(&xcb_damage_id, &damageEvent_);
  fixes_ = conn.hasExtension(&xcb_xfixes_id, &fixesEvent_);
  randr_ = conn.hasExtension(&xcb_randr_id, &randrEvent_);
  if (randr_) {
    // Monitors made with RandR 1.5 and outputs that come and go both end in
    // one of these; the look that follows reads the monitor list itself.
    xcb_randr_select_input(conn.get(), conn.root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
  }
  if (conn.hasExtension(&xcb_input_id)) {
    auto version =
        conn.reply<xcb_input_xi_query_version_reply_t>(xcb_input_xi_query_version(conn.get(), 2, 2));
    // Raw events reach the root whatever grabs are active only from 2.1 on;
    // the tap of this process already asks for 2.2 on its own connection.
    if (version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 2))) {
      xiOpcode_ = xcb_get_extension_data(conn.get(), &xcb_input_id)->major_opcode;
    }
  }
  selectRoot();
  conn.flush();
}

ScreenEvents::~ScreenEvents() {
  if (!conn_.writable()) return;
  followPointer(false);
  followWindows(false);
  if (randr_) xcb_randr_select_input(conn_.get(), conn_.root(), 0);
  std::uint32_t none = 0;
  xcb_change_window_attributes(conn_.get(), conn_.root(), XCB_CW_EVENT_MASK, &none);
  conn_.flush();
}

void ScreenEvents::selectRoot() {
  // The root's own size changes with the screen's (a server without RandR
  // has one monitor: the root).
  std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | (windows_ ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : 0);
  xcb_change_window_attributes(conn_.get(), conn_.root(), XCB_CW_EVENT_MASK, &mask);
}

void ScreenEvents::followPointer(bool on) {
  if (on == pointer_ || !conn_.writable()) return;
  pointer_ = on;
  if (xiOpcode_ != 0) {
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, on ? std::uint32_t{XCB_INPUT_XI_EVENT_MASK_RAW_MOTION} : 0u};
    xcb_input_xi_select_events(conn_.get(), conn_.root(), 1, &selection.head);
  }
  if (fixes_) {
    xcb_xfixes_select_cursor_input(conn_.get(), conn_.root(), on ? XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR : 0);
  }
  conn_.flush();
}

void ScreenEvents::followWindows(bool on) {
  if (on == windows_ || !conn_.writable()) return;
  windows_ = on;
  selectRoot();
  conn_.flush();
}

ScreenEvents::Seen ScreenEvents::drain() {
  Seen seen;
  if (!conn_.ok()) return seen;
  while (xcb_generic_event_t* event = xcb_poll_for_event(conn_.get())) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == 0) {
      // An error of a request sent without waiting for its answer, such as
      // the damage of a window that was gone by then: nothing to act on.
    } else if (damage_ && type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
      seen.drawing = true;
    } else if (fixes_ && type == fixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY) {
      seen.pointer = true;
      seen.cursorPicture = true;
    } else if (randr_ && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEvent_ + XCB_RANDR_NOTIFY)) {
      seen.layout = true;
    } else if (type == XCB_GE_GENERIC) {
      const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
      if (xiOpcode_ != 0 && generic->extension == xiOpcode_ && generic->event_type == XCB_INPUT_RAW_MOTION) {
        seen.pointer = true;
      }
    } else if (type == XCB_CONFIGURE_NOTIFY) {
      const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      if (configure->window == conn_.root()) {
        seen.layout = true;
      } else {
        seen.windows = true;
      }
    } else if (type == XCB_CREATE_NOTIFY || type == XCB_DESTROY_NOTIFY || type == XCB_MAP_NOTIFY ||
               type == XCB_UNMAP_NOTIFY || type == XCB_REPARENT_NOTIFY || type == XCB_CIRCULATE_NOTIFY ||
               type == XCB_GRAVITY_NOTIFY) {
      seen.windows = true;
    }
    std::free(event);
  }
  return seen;
}

}  // namespace corvane::platform::x11
