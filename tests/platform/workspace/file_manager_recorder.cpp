// A stand-in file manager for the workspace tests: owns org.freedesktop.FileManager1
// on the bus at argv[1] ("-": the bus that started it) and prints, on standard output
// or appended to argv[2], one line per ShowItems call:
//   ShowItems no-reply=<0|1> startup=[<id>] <uri>...
// It never answers a call, so a caller that waited for the answer would hang. Prints
// "ready" once it owns the name; SIGTERM ends it.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr char kXML[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup' direction='in'/></method>"
    "</interface></node>";

std::vector<GDBusMethodInvocation*> gUnanswered;

void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer) {
  GDBusMessage* message = g_dbus_method_invocation_get_message(invocation);
  const bool noReply = (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0;
  const gchar** uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
  std::printf("%s no-reply=%d startup=[%s]", method, noReply ? 1 : 0, startup);
  for (const gchar** uri = uris; uri && *uri; ++uri) std::printf(" %s", *uri);
  std::printf("\n");
  std::fflush(stdout);
  g_free(uris);
  gUnanswered.push_back(invocation);
}

void Acquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void Lost(GDBusConnection*, const gchar*, gpointer loop) {
  std::printf("lost\n");
  std::fflush(stdout);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  if (argc == 3 && std::freopen(argv[2], "a", stdout) == nullptr) return 1;
  const char* address = std::strcmp(argv[1], "-") == 0 ? std::getenv("DBUS_STARTER_ADDRESS") : argv[1];
  if (address == nullptr) return 2;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXML, nullptr);
  const GDBusInterfaceVTable table = {Call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &table, nullptr,
                                    nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, Quit, loop);
  const guint owner = g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                   Acquired, Lost, loop, nullptr);
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  for (GDBusMethodInvocation* invocation : gUnanswered) g_object_unref(invocation);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return 0;
}
