#include "platform/x11/windows_x11.hpp"

#include <xcb/res.h>

#include <algorithm>

namespace corvane::platform::x11 {

namespace {
constexpr std::int32_t kLayerFloating = 3;
constexpr std::int32_t kLayerDock = 20;
constexpr std::int32_t kLayerPopUp = 101;
constexpr std::int32_t kLayerDesktop = -2147483623;

std::vector<std::uint32_t> cardinals(Connection& conn, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                     std::uint32_t maxItems = 4096) {
  std::vector<std::uint32_t> values;
  if (property == XCB_ATOM_NONE) return values;
  auto cookie = xcb_get_property(conn.get(), 0, window, property, type, 0, maxItems);
  auto reply = conn.reply<xcb_get_property_reply_t>(cookie);
  if (!reply || reply->format != 32) return values;
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  values.assign(data, data + count);
  return values;
}

std::optional<std::uint32_t> cardinal(Connection& conn, xcb_window_t window, std::string_view name,
                                       xcb_atom_t type) {
  auto values = cardinals(conn, window, conn.atom(name), type, 1);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::optional<xcb_window_t> parentOf(Connection& conn, xcb_window_t window) {
  auto tree = conn.reply<xcb_query_tree_reply_t>(xcb_query_tree(conn.get(), window));
  if (!tree) return std::nullopt;
  return tree->parent;
}

// A 32-bit property asked for without waiting, to be read with
// valuesOf(); none when the server has no such atom (nothing to read then).
std::optional<xcb_get_property_cookie_t> askValues(Connection& conn, xcb_window_t window, std::string_view name,
                                                   xcb_atom_t type, std::uint32_t maxItems) {
  const xcb_atom_t property = conn.atom(name);
  if (property == XCB_ATOM_NONE) return std::nullopt;
  return xcb_get_property(conn.get(), 0, window, property, type, 0, maxItems);
}

std::vector<std::uint32_t> valuesOf(Connection& conn, const std::optional<xcb_get_property_cookie_t>& cookie) {
  std::vector<std::uint32_t> values;
  if (!cookie) return values;
  auto reply = conn.reply<xcb_get_property_reply_t>(*cookie);
  if (!reply || reply->format != 32) return values;
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  values.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
  return values;
}

std::optional<xcb_get_property_cookie_t> askManagerCheck(Connection& conn) {
  return askValues(conn, conn.root(), "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW, 1);
}

// The rest of hasWindowManager(), given the answer about the root.
bool managerAlive(Connection& conn, const std::vector<std::uint32_t>& check) {
  if (check.empty() || check.front() == XCB_WINDOW_NONE) return false;
  // A window manager that died leaves the property behind, naming a window
  // that no longer exists or no longer points at itself.
  auto self = cardinal(conn, check.front(), "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW);
  return self && *self == check.front();
}
}  // namespace

bool hasWindowManager(Connection& conn) { return managerAlive(conn, valuesOf(conn, askManagerCheck(conn))); }

std::optional<std::uint32_t> activeWindow(Connection& conn) {
  if (!conn.ok()) return std::nullopt;
  // The questions for both cases go out with the window manager check, so
  // that the one that applies is answered by the time the check is: asked
  // for every frame, this is one round trip less, and two without a manager.
  const auto checkAsked = askManagerCheck(conn);
  const auto activeAsked = askValues(conn, conn.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, 1);
  const auto focusAsked = xcb_get_input_focus(conn.get());
  const auto check = valuesOf(conn, checkAsked);
  const auto active = valuesOf(conn, activeAsked);
  auto focus = conn.reply<xcb_get_input_focus_reply_t>(focusAsked);
  if (managerAlive(conn, check)) {
    if (active.empty() || active.front() == XCB_WINDOW_NONE) return std::nullopt;
    return active.front();
  }
  if (!focus || focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
      focus->focus == conn.root()) {
    return std::nullopt;
  }
  xcb_window_t window = focus->focus;
  for (int depth = 0; depth < 64; ++depth) {
    auto parent = parentOf(conn, window);
    if (!parent || *parent == XCB_WINDOW_NONE) return std::nullopt;
    if (*parent == conn.root()) return window;
    window = *parent;
  }
  return std::nullopt;
}

std::optional<std::int64_t> windowPid(Connection& conn, std::uint32_t window) {
  if (auto pid = cardinal(conn, window, "_NET_WM_PID", XCB_ATOM_CARDINAL); pid && *pid != 0) return *pid;
  if (!conn.hasExtension(&xcb_res_id)) return std::nullopt;
  xcb_res_client_id_spec_t wanted{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto reply = conn.reply<xcb_res_query_client_ids_reply_t>(xcb_res_query_client_ids(conn.get(), 1, &wanted));
  if (!reply) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
        xcb_res_client_id_value_value_length(it.data) >= 1) {
      return *xcb_res_client_id_value_value(it.data);
    }
  }
  return std::nullopt;
}

namespace {
// The requests about one window, sent together so that a list of windows
// costs one round trip instead of six per window.
struct Pending {
  xcb_window_t id;
  xcb_get_window_attributes_cookie_t attrs;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
  xcb_get_property_cookie_t type;
  xcb_get_property_cookie_t extents;
  xcb_get_property_cookie_t pid;
};

std::vector<std::uint32_t> values32(Connection& conn, xcb_get_property_cookie_t cookie) {
  std::vector<std::uint32_t> values;
  auto reply = conn.reply<xcb_get_property_reply_t>(cookie);
  if (!reply || reply->format != 32) return values;
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  values.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
  return values;
}

std::int32_t layerFor(Connection& conn, const std::vector<std::uint32_t>& types, bool overrideRedirect) {
  if (overrideRedirect) return kLayerPopUp;
  if (types.empty()) return 0;  // untyped top-levels are normal windows
  const xcb_atom_t type = types.front();
  if (type == conn.atom("_NET_WM_WINDOW_TYPE_NORMAL") || type == conn.atom("_NET_WM_WINDOW_TYPE_DIALOG")) return 0;
  if (type == conn.atom("_NET_WM_WINDOW_TYPE_DOCK")) return kLayerDock;
  if (type == conn.atom("_NET_WM_WINDOW_TYPE_DESKTOP")) return kLayerDesktop;
  if (type == conn.atom("_NET_WM_WINDOW_TYPE_UTILITY") || type == conn.atom("_NET_WM_WINDOW_TYPE_TOOLBAR")) {
    return kLayerFloating;
  }
  return kLayerPopUp;
}

std::vector<TopWindow> describeAll(Connection& conn, const std::vector<std::uint32_t>& ids, bool viewableOnly) {
  if (!conn.ok()) return {};
  xcb_connection_t* c = conn.get();
  const xcb_atom_t typeAtom = conn.atom("_NET_WM_WINDOW_TYPE");
  const xcb_atom_t extentsAtom = conn.atom("_NET_FRAME_EXTENTS");
  const xcb_atom_t pidAtom = conn.atom("_NET_WM_PID");
  std::vector<Pending> pending;
  pending.reserve(ids.size());
  for (std::uint32_t id : ids) {
    // Queued requests go out when xcb's buffer fills: a server that stopped
    // reading must not hold us inside one.
    if (pending.size() % 64 == 0 && !conn.writable()) return {};
    pending.push_back({id, xcb_get_window_attributes(c, id), xcb_get_geometry(c, id),
                       xcb_translate_coordinates(c, id, conn.root(), 0, 0),
                       xcb_get_property(c, 0, id, typeAtom, XCB_ATOM_ATOM, 0, 32),
                       xcb_get_property(c, 0, id, extentsAtom, XCB_ATOM_CARDINAL, 0, 4),
                       xcb_get_property(c, 0, id, pidAtom, XCB_ATOM_CARDINAL, 0, 1)});
  }
  std::vector<TopWindow> windows;
  for (const Pending& p : pending) {
    auto attrs = conn.reply<xcb_get_window_attributes_reply_t>(p.attrs);
    auto geometry = conn.reply<xcb_get_geometry_reply_t>(p.geometry);
    auto origin = conn.reply<xcb_translate_coordinates_reply_t>(p.origin);
    auto types = values32(conn, p.type);
    auto extents = values32(conn, p.extents);
    auto pid = values32(conn, p.pid);
    if (!attrs || !geometry || !origin) continue;  // gone meanwhile
    TopWindow w;
    w.id = p.id;
    w.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    if (viewableOnly && !w.viewable) continue;
    w.layer = layerFor(conn, types, attrs->override_redirect != 0);
    if (!pid.empty() && pid.front() != 0) w.pid = pid.front();
    // The outer edge of the window: its border, and the frame a window
    // manager drew around it (left, right, top, bottom).
    const std::int32_t border = geometry->border_width;
    std::int32_t left = border, right = border, top = border, bottom = border;
    if (extents.size() == 4) {
      left = static_cast<std::int32_t>(extents[0]);
      right = static_cast<std::int32_t>(extents[1]);
      top = static_cast<std::int32_t>(extents[2]);
      bottom = static_cast<std::int32_t>(extents[3]);
    }
    w.bounds.x = origin->dst_x - left;
    w.bounds.y = origin->dst_y - top;
    w.bounds.width = static_cast<std::uint32_t>(geometry->width + left + right);
    w.bounds.height = static_cast<std::uint32_t>(geometry->height + top + bottom);
    windows.push_back(std::move(w));
  }
  // Windows that name no owner: ask the X resource extension, again in one go.
  if (conn.hasExtension(&xcb_res_id)) {
    std::vector<std::pair<TopWindow*, xcb_res_query_client_ids_cookie_t>> asks;
    for (TopWindow& w : windows) {
      if (w.pid) continue;
      if (asks.size() % 64 == 0 && !conn.writable()) break;
      xcb_res_client_id_spec_t wanted{w.id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      asks.emplace_back(&w, xcb_res_query_client_ids(c, 1, &wanted));
    }
    for (auto& [w, cookie] : asks) {
      auto reply = conn.reply<xcb_res_query_client_ids_reply_t>(cookie);
      if (!reply) continue;
      for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
           xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
          w->pid = *xcb_res_client_id_value_value(it.data);
          break;
        }
      }
    }
  }
  return windows;
}
}  // namespace

std::optional<TopWindow> describeWindow(Connection& conn, std::uint32_t window) {
  auto found = describeAll(conn, {window}, false);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<TopWindow> topLevelWindows(Connection& conn, bool viewableOnly) {
  if (!conn.ok()) return {};
  // Both lists are asked for with the window manager check, for the same
  // reason as in activeWindow().
  const auto checkAsked = askManagerCheck(conn);
  const auto stackingAsked = askValues(conn, conn.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, 4096);
  const auto treeAsked = xcb_query_tree(conn.get(), conn.root());
  const auto check = valuesOf(conn, checkAsked);
  auto stacking = valuesOf(conn, stackingAsked);
  auto tree = conn.reply<xcb_query_tree_reply_t>(treeAsked);
  std::vector<std::uint32_t> ids;
  if (managerAlive(conn, check)) {
    ids = std::move(stacking);
  } else if (tree) {
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    ids.assign(children, children + xcb_query_tree_children_length(tree.get()));
  }
  // Both lists run from the bottom of the stack to the top.
  std::reverse(ids.begin(), ids.end());
  return describeAll(conn, ids, viewableOnly);
}

std::vector<TopWindow> shareableWindows(Connection& conn, bool viewableOnly) {
  std::vector<TopWindow> listed = topLevelWindows(conn, viewableOnly);
  if (!conn.ok() || !hasWindowManager(conn)) return listed;  // the tree itself: nothing is missing
  auto tree = conn.reply<xcb_query_tree_reply_t>(xcb_query_tree(conn.get(), conn.root()));
  if (!tree) return listed;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_window_attributes_cookie_t> asks;
  asks.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) asks.push_back(xcb_get_window_attributes(conn.get(), children[i]));
  std::vector<std::uint32_t> popUps;
  for (int i = count - 1; i >= 0; --i) {  // front to back
    auto attrs = conn.reply<xcb_get_window_attributes_reply_t>(asks[static_cast<std::size_t>(i)]);
    if (!attrs || attrs->override_redirect == 0) continue;
    const bool known = std::any_of(listed.begin(), listed.end(), [&](const TopWindow& w) { return w.id == children[i]; });
    if (!known) popUps.push_back(children[i]);
  }
  std::vector<TopWindow> windows = describeAll(conn, popUps, viewableOnly);
  windows.insert(windows.end(), listed.begin(), listed.end());
  return windows;
}

}  // namespace corvane::platform::x11
