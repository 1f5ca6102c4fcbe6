// The GTK drawing of an alert. The window carries its texts and roles so that
// accessibility tools can read it and press its buttons: the window is an
// alert, its texts are labels named by their text, its buttons are push
// buttons named by their titles.
#include "platform/ui/window_system.h"

#include <gtk/gtk.h>

namespace qv::platform::detail {
namespace {

KeyEvent TranslateKey(const GdkEventKey& key) {
  switch (key.keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_ISO_Enter:
      return {kKeyCodeReturn, "\r"};
    case GDK_KEY_KP_Enter:
      return {kKeyCodeKeypadEnter, "\x03"};
    case GDK_KEY_Escape:
      return {kKeyCodeEscape, "\x1b"};
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
      return {kKeyCodeTab, "\t"};
    case GDK_KEY_space:
      return {kKeyCodeSpace, " "};
    case GDK_KEY_BackSpace:
      return {kKeyCodeDelete, "\x7f"};
    default:
      break;
  }
  KeyEvent event;
  gunichar c = gdk_keyval_to_unicode(key.keyval);
  if (c != 0) {
    char utf8[8] = {};
    int n = g_unichar_to_utf8(c, utf8);
    event.characters.assign(utf8, static_cast<std::size_t>(n));
  }
  return event;
}

class GtkAlertView final : public AlertView {
 public:
  explicit GtkAlertView(AlertState& alert) : alert_(alert) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    atk_object_set_role(gtk_widget_get_accessible(window_), ATK_ROLE_ALERT);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 20);
    gtk_container_add(GTK_CONTAINER(window_), box);

    message_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(message_), 0);
    PangoAttrList* bold = pango_attr_list_new();
    pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(message_), bold);
    pango_attr_list_unref(bold);
    gtk_box_pack_start(GTK_BOX(box), message_, FALSE, FALSE, 0);

    informative_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(informative_), 0);
    gtk_label_set_line_wrap(GTK_LABEL(informative_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(informative_), 60);
    gtk_box_pack_start(GTK_BOX(box), informative_, FALSE, FALSE, 0);

    buttons_ = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons_), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons_), 8);
    gtk_box_pack_end(GTK_BOX(box), buttons_, FALSE, FALSE, 0);

    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkAlertView::OnKeyPress), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkAlertView::OnDelete), this);
  }

  ~GtkAlertView() override { gtk_widget_destroy(window_); }

  void Update() override {
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, alert_.title.c_str());
    gtk_window_set_deletable(window, alert_.closable ? TRUE : FALSE);
    gtk_window_set_modal(window, alert_.modal ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, alert_.system.accessory ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(window, alert_.system.accessory ? TRUE : FALSE);
    // Plain text, never markup: the texts are the application's, not GTK's.
    gtk_label_set_text(GTK_LABEL(message_), alert_.message.c_str());
    gtk_label_set_text(GTK_LABEL(informative_), alert_.informative.c_str());
    gtk_widget_set_visible(informative_, alert_.informative.empty() ? FALSE : TRUE);

    if (button_widgets_.size() != alert_.buttons.size()) RebuildButtons();
    for (std::size_t i = 0; i < button_widgets_.size(); ++i) {
      gtk_button_set_label(GTK_BUTTON(button_widgets_[i]), alert_.buttons[i].title.c_str());
      gtk_widget_set_sensitive(button_widgets_[i], alert_.buttons[i].enabled ? TRUE : FALSE);
    }
  }

  void Show() override {
    gtk_widget_show_all(window_);
    gtk_widget_set_visible(informative_, alert_.informative.empty() ? FALSE : TRUE);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void Hide() override { gtk_widget_hide(window_); }

  bool IsVisible() const override { return gtk_widget_get_visible(window_) != FALSE; }

 private:
  void RebuildButtons() {
    for (GtkWidget* button : button_widgets_) gtk_widget_destroy(button);
    button_widgets_.clear();
    for (std::size_t i = 0; i < alert_.buttons.size(); ++i) {
      GtkWidget* button = gtk_button_new_with_label(alert_.buttons[i].title.c_str());
      g_object_set_data(G_OBJECT(button), "qv-button-index", GSIZE_TO_POINTER(i));
      g_signal_connect(button, "clicked", G_CALLBACK(&GtkAlertView::OnClicked), this);
      // Buttons are pressed with the pointer (or an accessibility tool's
      // click), as on the Mac: a button that could hold the focus would be
      // pressed by Space once Tab had moved onto it, and the keys the alert
      // owns go through the key-down monitors and key equivalents instead.
      gtk_widget_set_can_focus(button, FALSE);
      // The first button sits rightmost, as alerts on the Mac have it; a button
      // box lays its children out in order, so each new one goes to the front.
      gtk_box_pack_start(GTK_BOX(buttons_), button, FALSE, FALSE, 0);
      gtk_box_reorder_child(GTK_BOX(buttons_), button, 0);
      gtk_widget_show(button);
      button_widgets_.push_back(button);
    }
  }

  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* key, gpointer self) {
    auto* view = static_cast<GtkAlertView*>(self);
    return view->alert_.system.DeliverKey(&view->alert_, TranslateKey(*key)) ? TRUE : FALSE;
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* view = static_cast<GtkAlertView*>(self);
    view->alert_.system.ClickCloseBox(&view->alert_);
    return TRUE;  // the window is hidden, never destroyed, by its close box
  }

  static void OnClicked(GtkButton* button, gpointer self) {
    auto* view = static_cast<GtkAlertView*>(self);
    auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(button), "qv-button-index"));
    view->alert_.system.ClickButton(&view->alert_, index);
  }

  AlertState& alert_;
  GtkWidget* window_;
  GtkWidget* message_;
  GtkWidget* informative_;
  GtkWidget* buttons_;
  std::vector<GtkWidget*> button_widgets_;
};

}  // namespace

std::unique_ptr<AlertView> MakeGtkAlertView(AlertState& alert) {
  return std::make_unique<GtkAlertView>(alert);
}

}  // namespace qv::platform::detail
