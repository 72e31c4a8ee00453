/* A Wayland window for the tests: a plain toplevel of one colour that prints,
 * one line each and flushed at once, what reaches it: "ready" once it has been
 * shown, "enter", "motion X Y", "button CODE 1|0", "axis STEPS", "key CODE 1|0".
 *
 *   wayland_test_client WIDTH HEIGHT RRGGBB [animate:FPS] [cursor] [still]
 *
 * "animate:FPS" redraws the whole window FPS times a second with a moving
 * pattern instead (full motion, for the benchmarks); "cursor" gives the
 * pointer a picture of the client's own over the window, a 16x16 magenta
 * square with its hotspot at the top left corner; "still" leaves out the
 * repaints after it is shown (it draws only when a key changes its colour).
 *
 * Each key press but Shift's also toggles its colour with the inverse one, so
 * a test can see the picture follow input. After it is shown it
 * draws the same picture again every 250 ms for 4 s: a compositor that drops a redraw
 * (the last step of its opening animation) records the next one, and a
 * screen cast sees redraws that change nothing. */

#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

struct client {
  struct wl_display *display;
  struct wl_compositor *compositor;
  struct wl_shm *shm;
  struct wl_seat *seat;
  struct xdg_wm_base *wm;
  struct wl_surface *surface;
  struct xdg_surface *xdg;
  struct xdg_toplevel *toplevel;
  struct wl_pointer *pointer;
  struct wl_keyboard *keyboard;
  int width, height;
  uint32_t colour;
  int shown;
  int animate;  /* frames a second, 0 for still */
  uint32_t frame;
  int cursor;
  int still;
  struct wl_surface *cursor_surface;
  struct wl_buffer *cursor_buffer;
};

/* Buffers go once the compositor is done with them: an animating client
 * makes one for every frame. */
static void buffer_release(void *data, struct wl_buffer *buffer) {
  (void)data;
  wl_buffer_destroy(buffer);
}
static const struct wl_buffer_listener buffer_listener = {.release = buffer_release};

static struct wl_buffer *make_buffer(struct wl_shm *shm, int width, int height, uint32_t format, uint32_t **pixels,
                                     size_t *size) {
  const int stride = width * 4;
  *size = (size_t)stride * height;
  int fd = memfd_create("corvane-test-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, (off_t)*size) != 0) exit(2);
  *pixels = mmap(NULL, *size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (*pixels == MAP_FAILED) exit(2);
  struct wl_shm_pool *pool = wl_shm_create_pool(shm, fd, (int32_t)*size);
  struct wl_buffer *buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, format);
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

static void paint(struct client *c) {
  uint32_t *pixels;
  size_t size;
  struct wl_buffer *buffer = make_buffer(c->shm, c->width, c->height, WL_SHM_FORMAT_XRGB8888, &pixels, &size);
  if (c->animate) {
    /* Every pixel changes from one frame to the next. */
    const uint32_t f = c->frame++;
    for (int y = 0; y < c->height; ++y) {
      uint32_t *row = pixels + (size_t)y * c->width;
      for (int x = 0; x < c->width; ++x) {
        row[x] = 0xff000000u | (((uint32_t)x + f * 8) & 0xff) << 16 | (((uint32_t)y + f * 4) & 0xff) << 8 |
                 (((uint32_t)(x + y) + f * 2) & 0xff);
      }
    }
  } else {
    for (size_t i = 0; i < size / 4; ++i) pixels[i] = 0xff000000u | c->colour;
  }
  munmap(pixels, size);
  wl_buffer_add_listener(buffer, &buffer_listener, NULL);
  wl_surface_attach(c->surface, buffer, 0, 0);
  wl_surface_damage(c->surface, 0, 0, c->width, c->height);
  wl_surface_commit(c->surface);
}

static void wm_ping(void *data, struct xdg_wm_base *wm, uint32_t serial) {
  (void)data;
  xdg_wm_base_pong(wm, serial);
}
static const struct xdg_wm_base_listener wm_listener = {.ping = wm_ping};

static void xdg_configure(void *data, struct xdg_surface *xdg, uint32_t serial) {
  struct client *c = data;
  xdg_surface_ack_configure(xdg, serial);
  paint(c);
  if (!c->shown) {
    c->shown = 1;
    printf("ready\n");
    fflush(stdout);
  }
}
static const struct xdg_surface_listener xdg_listener = {.configure = xdg_configure};

static void top_configure(void *data, struct xdg_toplevel *t, int32_t w, int32_t h, struct wl_array *states) {
  (void)data, (void)t, (void)w, (void)h, (void)states;
}
static void top_close(void *data, struct xdg_toplevel *t) {
  (void)data, (void)t;
  exit(0);
}
static const struct xdg_toplevel_listener top_listener = {.configure = top_configure, .close = top_close};

static void p_enter(void *d, struct wl_pointer *p, uint32_t s, struct wl_surface *f, wl_fixed_t x, wl_fixed_t y) {
  struct client *c = d;
  (void)f;
  if (c->cursor) {
    if (!c->cursor_surface) {
      uint32_t *pixels;
      size_t size;
      c->cursor_buffer = make_buffer(c->shm, 16, 16, WL_SHM_FORMAT_ARGB8888, &pixels, &size);
      for (size_t i = 0; i < size / 4; ++i) pixels[i] = 0xffff00ffu;
      munmap(pixels, size);
      c->cursor_surface = wl_compositor_create_surface(c->compositor);
      wl_surface_attach(c->cursor_surface, c->cursor_buffer, 0, 0);
      wl_surface_damage(c->cursor_surface, 0, 0, 16, 16);
      wl_surface_commit(c->cursor_surface);
    }
    wl_pointer_set_cursor(p, s, c->cursor_surface, 0, 0);
  }
  printf("enter %d %d\n", wl_fixed_to_int(x), wl_fixed_to_int(y));
  fflush(stdout);
}
static void p_leave(void *d, struct wl_pointer *p, uint32_t s, struct wl_surface *f) { (void)d, (void)p, (void)s, (void)f; }
static void p_motion(void *d, struct wl_pointer *p, uint32_t t, wl_fixed_t x, wl_fixed_t y) {
  (void)d, (void)p, (void)t;
  printf("motion %d %d\n", wl_fixed_to_int(x), wl_fixed_to_int(y));
  fflush(stdout);
}
static void p_button(void *d, struct wl_pointer *p, uint32_t s, uint32_t t, uint32_t button, uint32_t state) {
  (void)d, (void)p, (void)s, (void)t;
  printf("button %u %u\n", button, state);
  fflush(stdout);
}
static void p_axis(void *d, struct wl_pointer *p, uint32_t t, uint32_t axis, wl_fixed_t value) {
  (void)d, (void)p, (void)t, (void)axis, (void)value;
}
static void p_frame(void *d, struct wl_pointer *p) { (void)d, (void)p; }
static void p_source(void *d, struct wl_pointer *p, uint32_t s) { (void)d, (void)p, (void)s; }
static void p_stop(void *d, struct wl_pointer *p, uint32_t t, uint32_t a) { (void)d, (void)p, (void)t, (void)a; }
static void p_discrete(void *d, struct wl_pointer *p, uint32_t axis, int32_t steps) {
  (void)d, (void)p;
  if (axis == WL_POINTER_AXIS_VERTICAL_SCROLL) {
    printf("axis %d\n", steps);
    fflush(stdout);
  }
}
static const struct wl_pointer_listener pointer_listener = {
    .enter = p_enter, .leave = p_leave, .motion = p_motion, .button = p_button, .axis = p_axis,
    .frame = p_frame, .axis_source = p_source, .axis_stop = p_stop, .axis_discrete = p_discrete};

static void k_keymap(void *d, struct wl_keyboard *k, uint32_t f, int32_t fd, uint32_t size) {
  (void)d, (void)k, (void)f, (void)size;
  close(fd);
}
static void k_enter(void *d, struct wl_keyboard *k, uint32_t s, struct wl_surface *f, struct wl_array *keys) {
  (void)d, (void)k, (void)s, (void)f, (void)keys;
  printf("focus\n");
  fflush(stdout);
}
static void k_leave(void *d, struct wl_keyboard *k, uint32_t s, struct wl_surface *f) { (void)d, (void)k, (void)s, (void)f; }
static void k_key(void *d, struct wl_keyboard *k, uint32_t s, uint32_t t, uint32_t key, uint32_t state) {
  struct client *c = d;
  (void)k, (void)s, (void)t;
  printf("key %u %u\n", key, state);
  fflush(stdout);
  if (state == WL_KEYBOARD_KEY_STATE_PRESSED && key != 42 && key != 54) {
    c->colour = ~c->colour & 0xffffffu;
    paint(c);
  }
}
static void k_mods(void *d, struct wl_keyboard *k, uint32_t s, uint32_t a, uint32_t b, uint32_t l, uint32_t g) {
  (void)d, (void)k, (void)s, (void)a, (void)b, (void)l, (void)g;
}
static void k_repeat(void *d, struct wl_keyboard *k, int32_t rate, int32_t delay) { (void)d, (void)k, (void)rate, (void)delay; }
static const struct wl_keyboard_listener keyboard_listener = {
    .keymap = k_keymap, .enter = k_enter, .leave = k_leave, .key = k_key, .modifiers = k_mods, .repeat_info = k_repeat};

static void seat_caps(void *data, struct wl_seat *seat, uint32_t caps) {
  struct client *c = data;
  if ((caps & WL_SEAT_CAPABILITY_POINTER) && !c->pointer) {
    c->pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(c->pointer, &pointer_listener, c);
  }
  /* A device taken away makes the object for it inert: the compositor sends
     nothing more through it, even when the device comes back, so it is let
     go and a new one is asked for then. */
  if (!(caps & WL_SEAT_CAPABILITY_POINTER) && c->pointer) {
    wl_pointer_release(c->pointer);
    c->pointer = NULL;
  }
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !c->keyboard) {
    c->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(c->keyboard, &keyboard_listener, c);
  }
  if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && c->keyboard) {
    wl_keyboard_release(c->keyboard);
    c->keyboard = NULL;
  }
  printf("seat %u\n", caps);
  fflush(stdout);
}
static void seat_name(void *data, struct wl_seat *seat, const char *name) { (void)data, (void)seat, (void)name; }
static const struct wl_seat_listener seat_listener = {.capabilities = seat_caps, .name = seat_name};

static void global(void *data, struct wl_registry *r, uint32_t name, const char *iface, uint32_t version) {
  struct client *c = data;
  if (strcmp(iface, wl_compositor_interface.name) == 0) {
    c->compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
  } else if (strcmp(iface, wl_shm_interface.name) == 0) {
    c->shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
  } else if (strcmp(iface, wl_seat_interface.name) == 0) {
    c->seat = wl_registry_bind(r, name, &wl_seat_interface, version < 5 ? version : 5);
    wl_seat_add_listener(c->seat, &seat_listener, c);
  } else if (strcmp(iface, xdg_wm_base_interface.name) == 0) {
    c->wm = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
    xdg_wm_base_add_listener(c->wm, &wm_listener, c);
  }
}
static void global_remove(void *data, struct wl_registry *r, uint32_t name) { (void)data, (void)r, (void)name; }
static const struct wl_registry_listener registry_listener = {.global = global, .global_remove = global_remove};

int main(int argc, char **argv) {
  struct client c;
  memset(&c, 0, sizeof c);
  c.width = argc > 1 ? atoi(argv[1]) : 400;
  c.height = argc > 2 ? atoi(argv[2]) : 300;
  c.colour = argc > 3 ? (uint32_t)strtoul(argv[3], NULL, 16) : 0xff0000u;
  for (int i = 4; i < argc; ++i) {
    if (strncmp(argv[i], "animate:", 8) == 0) c.animate = atoi(argv[i] + 8);
    if (strcmp(argv[i], "cursor") == 0) c.cursor = 1;
    if (strcmp(argv[i], "still") == 0) c.still = 1;
  }
  if (c.width <= 0 || c.height <= 0 || c.animate < 0) return 2;
  c.display = wl_display_connect(NULL);
  if (!c.display) {
    fprintf(stderr, "no wayland display: %s\n", strerror(errno));
    return 1;
  }
  struct wl_registry *registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(registry, &registry_listener, &c);
  wl_display_roundtrip(c.display);
  if (!c.compositor || !c.shm || !c.wm) return 1;
  c.surface = wl_compositor_create_surface(c.compositor);
  c.xdg = xdg_wm_base_get_xdg_surface(c.wm, c.surface);
  xdg_surface_add_listener(c.xdg, &xdg_listener, &c);
  c.toplevel = xdg_surface_get_toplevel(c.xdg);
  xdg_toplevel_add_listener(c.toplevel, &top_listener, &c);
  xdg_toplevel_set_title(c.toplevel, "corvane test client");
  wl_surface_commit(c.surface);
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  int repaints = 0, armed = 0;
  for (;;) {
    while (wl_display_prepare_read(c.display) != 0) {
      if (wl_display_dispatch_pending(c.display) < 0) return 0;
    }
    if (wl_display_flush(c.display) < 0 && errno != EAGAIN) return 0;
    if (c.shown && !armed && !c.still) {
      const long period = c.animate ? 1000000000L / c.animate : 250000000L;
      struct itimerspec every = {{period / 1000000000L, period % 1000000000L},
                                 {period / 1000000000L, period % 1000000000L}};
      timerfd_settime(timer, 0, &every, NULL);
      armed = 1;
    }
    struct pollfd fds[2] = {{wl_display_get_fd(c.display), POLLIN, 0}, {timer, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return 0;
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(c.display) < 0) return 0;
    } else {
      wl_display_cancel_read(c.display);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) return 0;
    if (wl_display_dispatch_pending(c.display) < 0) return 0;
    if (fds[1].revents & POLLIN) {
      uint64_t expirations;
      if (read(timer, &expirations, sizeof expirations) < 0) continue;
      if (c.animate || ++repaints <= 16) {
        paint(&c);
      } else {
        struct itimerspec off = {{0, 0}, {0, 0}};
        timerfd_settime(timer, 0, &off, NULL);
      }
    }
  }
}
