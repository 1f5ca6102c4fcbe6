// The GTK backend's connection to the display. A helper may start before the
// user's display exists, and the display may end while the helper runs (the X
// server stops, the session closes), so the connection is opened when a
// window needs it, as often as it takes, and a lost one is closed and
// forgotten instead of ending the process.
//
// On X11, Xlib reports a broken connection by calling the I/O error handler
// (GDK's prints a message and ends the process) and then the display's exit
// handler (by default, exit). Here the first does nothing and the second only
// schedules the close: it runs inside an Xlib call made by GDK, where GTK must
// not be re-entered. Until the close, Xlib drops every request on the broken
// connection and fails every reply, so GDK sees nothing worse than failed
// calls. At the close the window system is told (its windows go, modal alerts
// end), and the next window opens a new connection.
//
// Only the X11 backend is allowed: it is the one whose connection loss can be
// survived (a Wayland session runs X11 clients through Xwayland).
//
// GTK connects its accessibility bridge once, when its first display becomes
// the default, to the accessibility bus of that session (named on the
// display's root window). A lost display usually means a session that ended
// with its bus, so the bridge is taken down with the display and connected
// again, to the bus of the new session, when the next display opens.
#include "platform/ui/window_system.h"

#include <gtk/gtk.h>

#include <gdk/gdkx.h>

#include <X11/Xlib.h>

#include <atk-bridge.h>

namespace qv::platform::detail {
namespace {

// GTK 3 keeps the blurred corners of outset box shadows in a process-wide
// cache of surfaces made for the display they were first drawn on; once that
// display is closed they are finished, and every later window that draws such
// a shadow fails to draw. The windows therefore draw no box shadows.
constexpr const char* kStyle = "* { box-shadow: none; }";

// The display windows are shown on, while one is open. GTK has one default
// display per process, so this is process-wide too; loop thread only.
struct OpenDisplay {
  GdkDisplay* display = nullptr;
  WindowSystem* system = nullptr;
  guint close_source = 0;  // the close scheduled after the connection broke
};

OpenDisplay g_open;
bool g_gtk_set_up = false;
bool g_bridge_down = false;  // taken down with a lost display

int IgnoreIoError(Display*) { return 0; }

// The display is gone (or going): its windows are destroyed while it still
// exists (GTK expects a window's display to outlive it), the accessibility
// bridge is taken down, and a later window opens a new display.
void Forget() {
  WindowSystem* system = g_open.system;
  if (g_open.close_source != 0) g_source_remove(g_open.close_source);
  g_open = {};
  system->DisplayLost();
  // Nothing when the bridge never started (NO_AT_BRIDGE, or no bus).
  atk_bridge_adaptor_cleanup();
  g_bridge_down = true;
}

// Where GTK 3 keeps the tooltip object of a display (made once the pointer
// has been over a window of it). Closing the display would let that object go
// only after the display is marked closed, and its window's finalization then
// fails against the closed display and complains on standard error.
constexpr const char* kTooltipKey = "gdk-display-current-tooltip";

gboolean CloseBrokenDisplay(gpointer) {
  g_open.close_source = 0;
  GdkDisplay* display = g_open.display;
  Forget();
  // Let go of the tooltip while the display is still open.
  g_object_set_data(G_OBJECT(display), kTooltipKey, nullptr);
  gdk_display_close(display);
  return G_SOURCE_REMOVE;
}

void OnConnectionBroken(Display*, void*) {
  if (g_open.display != nullptr && g_open.close_source == 0) {
    g_open.close_source = g_idle_add_full(G_PRIORITY_HIGH, &CloseBrokenDisplay, nullptr, nullptr);
  }
}

// A display closed by anything but CloseBrokenDisplay (nothing in this
// program does so today) is forgotten all the same.
void OnDisplayClosed(GdkDisplay* display, gboolean, gpointer) {
  if (display == g_open.display) Forget();
}

// GTK starts a tooltip's timer whenever the pointer enters or moves over one of
// its windows, whether or not any widget has a tooltip, and when the timer fires
// it asks the server where the pointer is. A server that has died meanwhile fails
// that query, and GDK then reads the reply it never got and crashes: on a busy
// machine the timer can fire before the broken connection is closed. These
// windows show no tooltips, so the tooltip is let go after every event, and its
// timer with it.
void HandleEvent(GdkEvent* event, gpointer) {
  gtk_main_do_event(event);
  if (g_open.display != nullptr) g_object_set_data(G_OBJECT(g_open.display), kTooltipKey, nullptr);
}

GdkDisplay* OpenNew() {
  if (g_gtk_set_up) return gdk_display_open(nullptr);
  g_gtk_set_up = true;
  gdk_set_allowed_backends("x11");
  // GTK would otherwise switch the whole process to the user's locale,
  // changing how every other thread formats and parses numbers.
  gtk_disable_setlocale();
  // Sets GTK up even when it opens no display; later attempts then only open
  // one. GTK's accessibility starts once a display becomes the default.
  const bool opened = gtk_init_check(nullptr, nullptr) != FALSE;
  // GTK installs its own handler as it sets up, display or not.
  gdk_event_handler_set(&HandleEvent, nullptr, nullptr);
  return opened ? gdk_display_get_default() : nullptr;
}

}  // namespace

bool EnsureGtkDisplay(WindowSystem& system) {
  if (g_open.display != nullptr) {
    // A broken connection about to be closed shows nothing more.
    return g_open.close_source == 0;
  }
  GdkDisplay* display = OpenNew();
  if (display == nullptr) return false;
  g_open.display = display;
  g_open.system = &system;
  gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
  // GDK installs its own handler when it opens its first display.
  XSetIOErrorHandler(&IgnoreIoError);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), &OnConnectionBroken, nullptr);
  g_signal_connect(display, "closed", G_CALLBACK(&OnDisplayClosed), nullptr);

  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_display_get_default_screen(display),
                                            GTK_STYLE_PROVIDER(style),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(style);

  if (g_bridge_down) {
    g_bridge_down = false;
    (void)atk_bridge_adaptor_init(nullptr, nullptr);
  }
  return true;
}

}  // namespace qv::platform::detail
