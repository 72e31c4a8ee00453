/* A window that stamps the X input events it receives, for benchmarks that
 * time input end to end: the stamp is taken as soon as the X connection
 * becomes readable with the event in it, so a slow reader of our output
 * (a busy node loop, a pipe) costs the figure nothing.
 *
 *   x_event_stamp WIDTHxHEIGHT+X+Y
 *
 * Prints "ready WINDOW" once the window is mapped, then one line per button
 * or key event:
 *   TYPE MONOTONIC_MS REALTIME_MS ROOT_X ROOT_Y DETAIL
 * with TYPE ButtonPress, ButtonRelease, KeyPress or KeyRelease and both
 * clocks read together at arrival (milliseconds with nanosecond decimals).
 * Ends when its standard input ends or the X server goes away. */

#include <xcb/xcb.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double ms(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int parseGeometry(const char* text, unsigned* w, unsigned* h, int* x, int* y) {
  char tail;
  *x = *y = 0;
  if (sscanf(text, "%ux%u%d%d%c", w, h, x, y, &tail) == 4) return *w > 0 && *h > 0;
  return sscanf(text, "%ux%u%c", w, h, &tail) == 2 && *w > 0 && *h > 0;
}

int main(int argc, char** argv) {
  unsigned width = 0, height = 0;
  int x = 0, y = 0;
  if (argc != 2 || !parseGeometry(argv[1], &width, &height, &x, &y)) {
    fprintf(stderr, "usage: x_event_stamp WIDTHxHEIGHT+X+Y\n");
    return 2;
  }
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(NULL, &screenNumber);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "x_event_stamp: cannot connect to the X server\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;

  /* Override-redirect: placed where asked whether or not a window manager
   * runs, and never decorated or moved. */
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {screen->black_pixel, 1,
                             XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                                 XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, (int16_t)x, (int16_t)y, (uint16_t)width,
                    (uint16_t)height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, window);
  xcb_flush(c);

  /* Our output is read by a program that waits for each line: one line,
   * one write. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  struct pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    /* Taken before anything is read off the socket: the moment the events
     * of this wake-up were there for us. */
    const double monotonic = ms(CLOCK_MONOTONIC), realtime = ms(CLOCK_REALTIME);
    if (fds[1].revents) {
      char scratch[256];
      if (read(STDIN_FILENO, scratch, sizeof scratch) <= 0) return 0;
    }
    xcb_generic_event_t* e;
    while ((e = xcb_poll_for_event(c)) != NULL) {
      const uint8_t type = e->response_type & 0x7f;
      const char* name = type == XCB_BUTTON_PRESS     ? "ButtonPress"
                         : type == XCB_BUTTON_RELEASE ? "ButtonRelease"
                         : type == XCB_KEY_PRESS      ? "KeyPress"
                         : type == XCB_KEY_RELEASE    ? "KeyRelease"
                                                      : NULL;
      if (name) {
        /* Button and key events share their layout. */
        const xcb_button_press_event_t* b = (const xcb_button_press_event_t*)e;
        printf("%s %.6f %.6f %d %d %u\n", name, monotonic, realtime, b->root_x, b->root_y, b->detail);
      } else if (type == XCB_MAP_NOTIFY && ((const xcb_map_notify_event_t*)e)->window == window) {
        printf("ready %u\n", window);
      }
      free(e);
    }
    if (xcb_connection_has_error(c)) return 1;
  }
}
