#include "platform/ui/open_panel.h"

#include <gtk/gtk.h>

#include <memory>

namespace qv::platform {
namespace {

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFree>;

struct WidgetDestroy {
  void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
};

// GTK is set up once per process; a display that cannot be opened now is
// looked for again by the next panel.
bool EnsureDisplay() {
  static bool set_up = false;
  if (!set_up) {
    set_up = true;
    // The X11 backend only, as for every window of this system.
    gdk_set_allowed_backends("x11");
    // No command line is handed to GTK: the program's arguments must change
    // nothing (a --display among them would otherwise be obeyed).
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }
  if (gdk_display_get_default() != nullptr) return true;
  GdkDisplay* display = gdk_display_open(nullptr);
  if (display == nullptr) return false;
  gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
  return true;
}

GtkWidget* FindChooserWidget(GtkWidget* widget) {
  if (GTK_IS_FILE_CHOOSER_WIDGET(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = FindChooserWidget(GTK_WIDGET(c->data));
  }
  g_list_free(children);
  return found;
}

// The location field (where a path can be typed) is shown from the start,
// not only after a key press: typing or pasting a path is the quickest way to
// a package the user just downloaded, and the field is then reachable by
// accessibility tools, which cannot press the keyboard shortcut that would
// otherwise reveal it. GTK shows it only once the chooser is on screen.
void ShowLocationField(GtkWidget*, gpointer chooser) {
  g_signal_emit_by_name(chooser, "location-popup", "");
}

// The chooser sizes its dialog when it is mapped, from a remembered or
// computed size that can fill a small screen and push the buttons off it;
// this size fits a 1024x768 screen with room to spare.
constexpr int kWidth = 760;
constexpr int kHeight = 480;
void FitOnScreen(GtkWidget* dialog, gpointer) {
  gtk_window_resize(GTK_WINDOW(dialog), kWidth, kHeight);
}

// Escape dismisses the panel wherever the focus is. The chooser's location
// field would otherwise take the first Escape for itself (to hide the field),
// and as the field is always shown here, a person pressing Escape would see
// the panel stay.
gboolean DismissOnEscape(GtkWidget* dialog, GdkEventKey* event, gpointer) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  return TRUE;
}

}  // namespace

std::string ContentTypeForFilenameExtension(std::string_view extension) {
  if (extension.empty()) return {};
  const std::string name = "file." + std::string(extension);
  gboolean uncertain = FALSE;
  GString_ type(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
  if (type == nullptr || uncertain || g_content_type_is_unknown(type.get())) return {};
  GString_ mime(g_content_type_get_mime_type(type.get()));
  return mime != nullptr ? std::string(mime.get()) : std::string(type.get());
}

void SetApplicationName(const std::string& name) {
  g_set_prgname(name.c_str());
  g_set_application_name(name.c_str());
}

int OpenPanel::RunModal() {
  url_.clear();
  if (!EnsureDisplay()) return kOpenPanelNoDisplay;

  const GtkFileChooserAction action = directories_ && !files_ ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::unique_ptr<GtkWidget, WidgetDestroy> dialog(gtk_file_chooser_dialog_new(
      title_.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
      nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_window_set_modal(GTK_WINDOW(dialog.get()), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog.get()), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_select_multiple(chooser, multiple_ ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);

  if (!types_.empty() || !patterns_.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();  // floating; the chooser takes it
    for (const std::string& type : types_) {
      gtk_file_filter_add_mime_type(filter, type.c_str());
    }
    for (const std::string& pattern : patterns_) {
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    if (!types_.empty()) {
      GString_ description(g_content_type_get_description(types_.front().c_str()));
      gtk_file_filter_set_name(filter, description != nullptr ? description.get() : types_.front().c_str());
    } else {
      gtk_file_filter_set_name(filter, patterns_.front().c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_filter(chooser, filter);
  }

  if (!message_.empty()) {
    GtkWidget* label = gtk_label_new(message_.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_widget_set_margin_start(label, 12);
    gtk_widget_set_margin_end(label, 12);
    gtk_widget_set_margin_top(label, 8);
    gtk_widget_set_margin_bottom(label, 4);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog.get()));
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(area), label, 0);
    gtk_widget_show(label);
  }

  if (GtkWidget* widget = FindChooserWidget(dialog.get());
      widget != nullptr && action == GTK_FILE_CHOOSER_ACTION_OPEN) {
    g_signal_connect(dialog.get(), "map", G_CALLBACK(&ShowLocationField), widget);
  }

  gtk_window_set_default_size(GTK_WINDOW(dialog.get()), kWidth, kHeight);
  g_signal_connect_after(dialog.get(), "map", G_CALLBACK(&FitOnScreen), nullptr);
  g_signal_connect(dialog.get(), "key-press-event", G_CALLBACK(&DismissOnEscape), nullptr);

  // The dialog's own modal loop is the only loop that runs.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog.get()));
  if (response == GTK_RESPONSE_ACCEPT) {
    GString_ uri(gtk_file_chooser_get_uri(chooser));
    if (uri != nullptr) url_ = uri.get();
  }
  dialog.reset();
  // The window leaves the screen now, not whenever the process next talks to
  // the display.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  return response == GTK_RESPONSE_ACCEPT && !url_.empty() ? kOpenPanelOK : kOpenPanelCancel;
}

}  // namespace qv::platform
