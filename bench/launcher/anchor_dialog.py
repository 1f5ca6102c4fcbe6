"""The benchmark's anchor: an empty GTK 3 dialog shown by python3-gi under the
launcher's application name, found by the agent the same way as the panel."""

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

GLib.set_prgname("QV TALVERN Launcher")
dialog = Gtk.Dialog(title="anchor")
dialog.add_button("Cancel", Gtk.ResponseType.CANCEL)
dialog.set_modal(True)
dialog.run()
